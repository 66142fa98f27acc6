/*
 * Trains small models on synthetic data and checks gradients, losses, weights and step timings.
 * Reference results come from finite differences or from a second run with the same seeds, so the
 * tests need no stored numbers. Batches come either from host arrays built by smooth_batch or from
 * the indexed pools of cube_pool. Weights must be initialised before a step, and a pool appended
 * before a pool step. Runs that differ in threads or in when a batch is drawn must agree exactly;
 * kernel sets are compared within a tolerance.
 */
#include "klvr/engine/trainer.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include "klvr/engine/kernels.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>


namespace klvr::engine {
namespace {

const std::string kConfig = R"({"n_bands": 2, "xy_hash_size": 6, "xy_base_resolution": 4, "xy_n_levels": 3,
  "xy_per_level_scale": 1.5, "xy_features_per_level": 2, "t_hash_size": 6, "t_base_resolution": 3,
  "t_n_levels": 2, "t_per_level_scale": 1.5, "t_features_per_level": 2, "spatial_scale": 0.5,
  "decoder_hidden": 16, "n_hidden_layers": 1})";

// Holds n samples in row order: three floats per sample in coords and two in targets, the latter
// matching n_bands in the configs here.
struct Batch {
    std::vector<float> coords, targets;
    size_t n;
};

// The targets are smooth functions of the coordinates, so a small model can fit them: coordinates
// (0, 0.5, 0.5) give targets 0.5 and 0.25. Equal seeds give equal batches.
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

// Tables of both sizes: the fine levels' (2^17 entries of two features) are each scattered by
// one task, the coarse ones' by sample segments, all drawn by the threads from one queue.
const std::string kLargeTables = R"({"n_bands": 2, "xy_hash_size": 17, "xy_base_resolution": 16,
  "xy_n_levels": 4, "xy_per_level_scale": 8.0, "xy_features_per_level": 2, "t_hash_size": 17,
  "t_base_resolution": 4, "t_n_levels": 3, "t_per_level_scale": 8.0, "t_features_per_level": 2,
  "spatial_scale": 1.0, "decoder_hidden": 16, "n_hidden_layers": 1})";

// The largest gradient of each slice of each component, checked by central differences; a
// grid component cut into slices has a slice inside every large level, so a level's scatter
// that is lost or run twice shows.
TEST(Trainer, GradientsMatchFiniteDifferences) {
    // The small tables are checked as one slice per component, the large ones as eight slices per
    // grid component.
    for (const auto& [config, grid_slices] : {std::pair{kConfig, 1}, std::pair{kLargeTables, 8}}) {
        Trainer t(config);
        t.initialize_weights(5);
        // Grid values of order one, so the grid gradients are not dwarfed by the MLP's.
        auto w = t.weights();
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        // Offset 2 ends the second grid component, so the decoder weights behind it keep their
        // initial values.
        for (size_t i = 0; i < t.component_offsets()[2]; ++i) w[i] = u(rng);
        t.load_weights(w.data(), w.size());
        const Batch b = smooth_batch(64, 1);
        std::vector<float> g(w.size());
        // The analytic gradient is taken once, at the unperturbed weights; the loop below compares
        // against it without computing it again.
        t.loss_and_gradients(b.coords.data(), b.targets.data(), b.n, g.data());
        const auto off = t.component_offsets();
        for (int c = 0; c < 3; ++c) {
            const size_t slices = c < 2 ? static_cast<size_t>(grid_slices) : 1;
            for (size_t s = 0; s < slices; ++s) {
                // Multiplying before dividing makes neighbouring slices meet without a gap: for a
                // component of 100 weights at offset 0 in 8 slices, slice 1 covers 12 to 24 and
                // slice 2 starts at 25.
                const size_t lo = off[c] + (off[c + 1] - off[c]) * s / slices;
                const size_t hi = off[c] + (off[c + 1] - off[c]) * (s + 1) / slices;
                size_t best = lo;
                for (size_t i = lo; i < hi; ++i) {
                    if (std::fabs(g[i]) > std::fabs(g[best])) best = i;
                }
                // every slice of a cut component holds entries the samples reach
                if (slices > 1) EXPECT_NE(g[best], 0.0f) << "component " << c << " slice " << s;
                // The step is a compromise: a much smaller one would drown the loss difference in
                // float rounding, a much larger one would add curvature error.
                const float h = 1e-2f;
                auto wp = w, wm = w;
                wp[best] += h;
                wm[best] -= h;
                // Both evaluations load a complete weight array, so what the previous slice left
                // in the trainer does not matter.
                t.load_weights(wp.data(), wp.size());
                const double lp = t.mse_loss(b.coords.data(), b.targets.data(), b.n);
                t.load_weights(wm.data(), wm.size());
                const double lm = t.mse_loss(b.coords.data(), b.targets.data(), b.n);
                const double fd = (lp - lm) / (2.0 * h);
                // The tolerance is two percent of the gradient plus a small floor: a gradient of
                // 0.5 may differ by about 0.01, while one of zero still has 1e-6 to spare.
                EXPECT_NEAR(fd, g[best], 2e-2 * std::fabs(g[best]) + 1e-6)
                    << "component " << c << " slice " << s << " weight " << best;
            }
        }
    }
}

// The spatial grid with four features per level, the space-time grid with one: the feature
// gradients of levels of both widths share one buffer.
const std::string kUnequalFeatures = R"({"n_bands": 2, "xy_hash_size": 6, "xy_base_resolution": 4,
  "xy_n_levels": 3, "xy_per_level_scale": 1.5, "xy_features_per_level": 4, "t_hash_size": 6,
  "t_base_resolution": 3, "t_n_levels": 2, "t_per_level_scale": 1.5, "t_features_per_level": 1,
  "spatial_scale": 0.5, "decoder_hidden": 16, "n_hidden_layers": 1})";

// Returns the weights after training from fixed seeds, so two calls with the same steps, config
// and n differ only in their thread limit.
std::vector<float> train(int threads, int steps, const std::string& config = kConfig, size_t n = 3000) {
    // The limit holds while this object lives. Declared before the trainer, it covers the
    // trainer's construction, steps and destruction, and it ends on return.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    Trainer t(config);
    t.initialize_weights(11);
    const Batch b = smooth_batch(n, 2);
    for (int s = 0; s < steps; ++s) t.train_step(b.coords.data(), b.targets.data(), b.n, 1e-2);
    return {t.weights().begin(), t.weights().end()};
}

// A batch of 9000 samples sums the small tables' gradients over three segments, the last short.
TEST(Trainer, ResultsDoNotDependOnTheThreadCount) {
    for (const std::string& config : {kConfig, kUnequalFeatures, kLargeTables}) {
        for (size_t n : {size_t{3000}, size_t{9000}}) {
            // One thread gives the reference. The vectors are compared element by element without
            // tolerance, so a sum taken in another order would show.
            const std::vector<float> one = train(1, 5, config, n);
            EXPECT_EQ(one, train(3, 5, config, n)) << n;
            EXPECT_EQ(one, train(4, 5, config, n)) << n;
            // The same limit again: a result that hangs on scheduling can differ between two runs
            // with equal settings.
            EXPECT_EQ(one, train(4, 5, config, n)) << n;
        }
    }
}

TEST(Trainer, EveryKernelVariantTrainsAsThePortableOne) {
    std::vector<float> portable;
    {
        // The inner block destroys this object before the loop below creates its own, so two
        // forced sets never overlap.
        ForcedKernelSet forced(KernelSet::Portable);
        portable = train(4, 3);
    }
    for (KernelSet set : runnable_kernel_sets()) {
        ForcedKernelSet forced(set);
        const std::vector<float> w = train(4, 3);
        // Stops the test on a size mismatch, since the loop indexes both vectors by the same i.
        ASSERT_EQ(w.size(), portable.size());
        for (size_t i = 0; i < w.size(); ++i) {
            // The allowance is absolute near zero and relative for large weights: 1e-4 for a
            // weight of 0, 4e-4 for a weight of 3.
            EXPECT_NEAR(w[i], portable[i], 1e-4f * (1.0f + std::fabs(portable[i]))) << kernel_set_name(set) << " " << i;
        }
    }
}

// Each phase's time is reported, and they add up as the adapter reads them.
TEST(Trainer, ProfiledStepReportsItsPhases) {
    Trainer t(kConfig);
    t.initialize_weights(2);
    const Batch b = smooth_batch(2000, 3);
    StepProfile p;
    const double loss = t.train_step(b.coords.data(), b.targets.data(), b.n, 1e-2, &p);
    EXPECT_EQ(p.loss, loss);
    for (double f : p.figures()) EXPECT_GE(f, 0.0);
    EXPECT_GT(p.hash_forward_ms + p.mlp_forward_ms, 0.0);
    EXPECT_DOUBLE_EQ(p.forward_ms, p.hash_forward_ms + p.mlp_forward_ms);
    // backward_ms already contains forward_ms, so adding the two would count the forward pass
    // twice. With 3 ms forward, 0.5 ms loss and gradient phases of 1 and 1.5 ms it reads 6 ms.
    EXPECT_DOUBLE_EQ(p.backward_ms, p.forward_ms + p.loss_ms + p.mlp_input_gradient_ms + p.hash_gradient_ms);
}

TEST(Trainer, TrainingReducesTheLoss) {
    Trainer t(kConfig);
    t.initialize_weights(1);
    const Batch b = smooth_batch(4096, 4);
    const double before = t.mse_loss(b.coords.data(), b.targets.data(), b.n);
    for (int s = 0; s < 200; ++s) t.train_step(b.coords.data(), b.targets.data(), b.n, 1e-2);
    // Loss is measured on the very batch trained on, so this shows fitting, not generalisation: a
    // start of 0.2 must fall below 0.01.
    EXPECT_LT(t.mse_loss(b.coords.data(), b.targets.data(), b.n), before / 20.0);
    // Only training steps count; the two mse_loss calls leave the counter alone.
    EXPECT_EQ(t.step(), 200u);
}

// A pool of n samples of a 4-frame cube of 16 x 16 pixels with float32 targets.
IndexedPool cube_pool(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint32_t> index(n), words(n * 2);
    for (size_t i = 0; i < n; ++i) {
        // Indices run from 0 to 1023 and may repeat. Index 300 is frame 1, pixel 44, which is row
        // 2, column 12.
        index[i] = rng() % (4 * 256);
        for (int o = 0; o < 2; ++o) {
            const float v = std::sin(0.01f * static_cast<float>(index[i]) + static_cast<float>(o));
            // Stores the float's bits unchanged, one word per target, as the false format flag
            // passed to make_indexed_pool requires.
            std::memcpy(&words[i * 2 + o], &v, sizeof v);
        }
    }
    const std::vector<float> times{0.0f, 0.3f, 0.6f, 1.0f};
    return make_indexed_pool(index.data(), n, words.data(), words.size(), false, times.data(), times.size(), 256, 16, 2);
}

// An unprofiled pool step draws the next batch during its own; whatever happens between two
// steps, the weights and losses are those of profiled steps, which always draw their own.
struct BetweenSteps {
    const char* name;
    // Runs on the trainer after two pool steps and before the two that follow.
    std::function<void(Trainer&)> act;
    int64_t batch;    // of the steps after it
    bool importance;  // of the steps after it
    bool importance_before = false;
};

class DrawnAheadBatches : public ::testing::TestWithParam<BetweenSteps> {};

TEST_P(DrawnAheadBatches, TrainAsBatchesDrawnInTheStep) {
    const BetweenSteps& c = GetParam();
    // Both runs use the same seeds, pools and calls; only the profile pointer differs, and a null
    // one selects the steps that draw ahead.
    auto run = [&](bool profiled) {
        Trainer t(kConfig);
        t.initialize_weights(3);
        t.append_indexed_pool(cube_pool(5000, 1));
        t.append_indexed_pool(cube_pool(3000, 2));
        std::vector<float> cdf(5000);
        // Equal increments weight the 5000 samples equally. The values end at 5000, so the CDF
        // need not be normalised to 1.
        for (size_t i = 0; i < cdf.size(); ++i) cdf[i] = static_cast<float>(i + 1);
        t.update_pool_cdf(cdf.data(), cdf.size());
        std::vector<double> losses;
        StepProfile p;
        auto step = [&](int64_t batch, bool importance) {
            losses.push_back(t.train_step_from_pool(batch, 1e-2, importance, profiled ? &p : nullptr));
        };
        // Unprofiled, these two steps leave a batch of 1500 already drawn when the change below
        // happens.
        step(1500, c.importance_before);
        step(1500, c.importance_before);
        c.act(t);
        // The first step after the change meets the batch drawn before it, the second one a batch
        // drawn under the new state.
        step(c.batch, c.importance);
        step(c.batch, c.importance);
        std::vector<float> w(t.weights().begin(), t.weights().end());
        // Appending the losses, narrowed to float, lets one comparison cover both weights and
        // losses.
        w.insert(w.end(), losses.begin(), losses.end());
        return w;
    };
    const std::vector<float> want = run(true), got = run(false);
    ASSERT_EQ(got.size(), want.size());
    // Comparing bytes is stricter than comparing floats: it also tells 0 from -0.
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << c.name;
}

const Batch kBetween = smooth_batch(700, 9);

INSTANTIATE_TEST_SUITE_P(
    Changes, DrawnAheadBatches,
    ::testing::Values(
        BetweenSteps{"nothing", [](Trainer&) {}, 1500, false},
        BetweenSteps{"another batch size", [](Trainer&) {}, 1200, false},
        BetweenSteps{"importance sampling", [](Trainer&) {}, 1500, true},
        BetweenSteps{"a new importance CDF",
                     [](Trainer& t) {
                         std::vector<float> cdf(5000);
                         // The curve is flat after the first 100 samples, so only those can be
                         // drawn. A batch left over from the earlier CDF would mostly hold others.
                         for (size_t i = 0; i < cdf.size(); ++i) cdf[i] = static_cast<float>(i < 100 ? i + 1 : 100);
                         t.update_pool_cdf(cdf.data(), cdf.size());
                     },
                     1500, true, true},
        BetweenSteps{"another pool", [](Trainer& t) { t.select_pool(1); }, 1500, false},
        BetweenSteps{"a pool appended and selected",
                     [](Trainer& t) { t.select_pool(static_cast<int64_t>(t.append_indexed_pool(cube_pool(4000, 7)))); },
                     1500, false},
        BetweenSteps{"the pools replaced",
                     [](Trainer& t) {
                         // The new pool has the size of the one it replaces, so sample numbers
                         // drawn earlier would still be in range and only the results would reveal
                         // their reuse.
                         t.clear_pools();
                         t.append_indexed_pool(cube_pool(5000, 8));
                     },
                     1500, false},
        BetweenSteps{"weights loaded",
                     [](Trainer& t) {
                         // Loads the trainer's own values back, so the case tests the act of
                         // loading rather than different weights.
                         const auto w = t.weights();
                         t.load_weights(w.data(), w.size());
                     },
                     1500, false},
        BetweenSteps{"weights initialised with another seed", [](Trainer& t) { t.initialize_weights(4); }, 1500, false},
        BetweenSteps{"a step on host arrays",
                     [](Trainer& t) { t.train_step(kBetween.coords.data(), kBetween.targets.data(), kBetween.n, 1e-2); },
                     1500, false},
        BetweenSteps{"a step on a pool range", [](Trainer& t) { t.train_step_from_pool_range(3, 7, 900, 1e-2); }, 1500,
                     false}),
    [](const ::testing::TestParamInfo<BetweenSteps>& info) {
        std::string name = info.param.name;
        // GoogleTest accepts only letters, digits and underscores in these names. The cast matters
        // because isalnum is undefined for negative char values.
        for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

}  // namespace
}  // namespace klvr::engine
