#include "klvr/engine/trainer.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "klvr/engine/adam.h"
#include "klvr/engine/training_pool.h"

namespace klvr::engine {
namespace {

const std::string kConfig = R"({"n_bands": 2, "xy_hash_size": 6, "xy_base_resolution": 4, "xy_n_levels": 3,
  "xy_per_level_scale": 1.5, "xy_features_per_level": 2, "t_hash_size": 6, "t_base_resolution": 3,
  "t_n_levels": 2, "t_per_level_scale": 1.5, "t_features_per_level": 2, "spatial_scale": 0.5,
  "decoder_hidden": 16, "n_hidden_layers": 1})";

struct Batch {
    std::vector<float> coords, targets;
    size_t n;
};

Batch smooth_batch(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    Batch b{std::vector<float>(n * 3), std::vector<float>(n * 2), n};
    for (size_t i = 0; i < n; ++i) {
        for (int d = 0; d < 3; ++d) b.coords[i * 3 + d] = u(rng);
        b.targets[i * 2] = std::sin(6.0f * b.coords[i * 3]) * 0.5f + 0.5f;
        b.targets[i * 2 + 1] = b.coords[i * 3 + 1] * b.coords[i * 3 + 2];
    }
    return b;
}

TEST(Trainer, GradientsMatchFiniteDifferences) {
    Trainer t(kConfig);
    t.initialize_weights(5);
    // Grid values of order one, so the grid gradients are not dwarfed by the MLP's.
    std::vector<float> w = t.weights();
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (size_t i = 0; i < t.component_offsets()[2]; ++i) w[i] = u(rng);
    t.load_weights(w.data(), w.size());
    const Batch b = smooth_batch(64, 1);
    std::vector<float> g(w.size());
    t.loss_and_gradients(b.coords.data(), b.targets.data(), b.n, g.data());
    // The largest gradients of each component, checked by central differences.
    const auto off = t.component_offsets();
    for (int c = 0; c < 3; ++c) {
        size_t best = off[c];
        for (size_t i = off[c]; i < off[c + 1]; ++i) {
            if (std::fabs(g[i]) > std::fabs(g[best])) best = i;
        }
        const float h = 1e-2f;
        std::vector<float> wp = w, wm = w;
        wp[best] += h;
        wm[best] -= h;
        t.load_weights(wp.data(), wp.size());
        const double lp = t.mse_loss(b.coords.data(), b.targets.data(), b.n);
        t.load_weights(wm.data(), wm.size());
        const double lm = t.mse_loss(b.coords.data(), b.targets.data(), b.n);
        const double fd = (lp - lm) / (2.0 * h);
        EXPECT_NEAR(fd, g[best], 2e-2 * std::fabs(g[best]) + 1e-6) << "component " << c << " weight " << best;
    }
}

std::vector<float> train(int threads, int steps) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    Trainer t(kConfig);
    t.initialize_weights(11);
    const Batch b = smooth_batch(3000, 2);
    for (int s = 0; s < steps; ++s) t.train_step(b.coords.data(), b.targets.data(), b.n, 1e-2);
    return t.weights();
}

TEST(Trainer, ResultsDoNotDependOnTheThreadCount) {
    const std::vector<float> one = train(1, 5);
    EXPECT_EQ(one, train(4, 5));
    EXPECT_EQ(one, train(4, 5));
}

TEST(Trainer, TrainingReducesTheLoss) {
    Trainer t(kConfig);
    t.initialize_weights(1);
    const Batch b = smooth_batch(4096, 4);
    const double before = t.mse_loss(b.coords.data(), b.targets.data(), b.n);
    for (int s = 0; s < 200; ++s) t.train_step(b.coords.data(), b.targets.data(), b.n, 1e-2);
    EXPECT_LT(t.mse_loss(b.coords.data(), b.targets.data(), b.n), before / 20.0);
    EXPECT_EQ(t.step(), 200u);
}

TEST(Adam, FirstStepMovesEachWeightByTheLearningRate) {
    std::vector<float> w{1.0f, -2.0f, 0.5f}, g{0.3f, -4.0f, 0.0f}, m(3, 0.0f), v(3, 0.0f);
    adam_update(w.data(), g.data(), m.data(), v.data(), 3, 0.1, 1);
    // Bias-corrected first step: m_hat / sqrt(v_hat) = sign(g).
    EXPECT_NEAR(w[0], 0.9f, 1e-6);
    EXPECT_NEAR(w[1], -1.9f, 1e-6);
    EXPECT_EQ(w[2], 0.5f);
    EXPECT_EQ(g, std::vector<float>(3, 0.0f));
}

TEST(TrainingPool, SamplesNameTheirPixelAndTime) {
    // 2 frames of 3 rows x 4 columns; index 17 = frame 1, pixel 5 = row 1, column 1.
    const uint32_t idx[] = {0, 17};
    const uint32_t words[] = {0x40003C00u, 0x3C003800u};  // 1, 2 | 0.5, 1 as binary16
    const float times[] = {0.25f, 0.75f};
    IndexedPool p = make_indexed_pool(idx, 2, words, 2, true, times, 2, 12, 4, 2);
    float c[3], t[2];
    p.sample(1, 2, c, t);
    EXPECT_FLOAT_EQ(c[0], 1.5f / 4);
    EXPECT_FLOAT_EQ(c[1], 1.5f / 3);
    EXPECT_FLOAT_EQ(c[2], 0.75f);
    EXPECT_EQ(t[0], 0.5f);
    EXPECT_EQ(t[1], 1.0f);
}

TEST(TrainingPool, RefusesInconsistentInput) {
    const uint32_t idx[] = {24};
    const uint32_t words[] = {0};
    const float times[] = {0.0f, 1.0f};
    EXPECT_THROW(make_indexed_pool(idx, 1, words, 1, true, times, 2, 12, 4, 2), std::out_of_range);
    const uint32_t ok[] = {3};
    EXPECT_THROW(make_indexed_pool(ok, 1, words, 1, false, times, 2, 12, 4, 2), std::invalid_argument);
    EXPECT_THROW(make_indexed_pool(ok, 1, words, 1, true, times, 2, 12, 5, 2), std::invalid_argument);
    const float bad_cdf[] = {0.5f, 0.2f};
    EXPECT_THROW(check_pool_cdf(bad_cdf, 2, 2), std::invalid_argument);
    EXPECT_THROW(check_pool_cdf(bad_cdf, 1, 2), std::invalid_argument);
}

TEST(HalfToFloat, ExactForEveryClass) {
    EXPECT_EQ(half_to_float(0x3C00), 1.0f);
    EXPECT_EQ(half_to_float(0xC000), -2.0f);
    EXPECT_EQ(half_to_float(0x0001), std::ldexp(1.0f, -24));  // smallest subnormal
    EXPECT_EQ(half_to_float(0x7BFF), 65504.0f);
    EXPECT_TRUE(std::isinf(half_to_float(0x7C00)));
    EXPECT_TRUE(std::isnan(half_to_float(0x7E00)));
}

}  // namespace
}  // namespace klvr::engine
