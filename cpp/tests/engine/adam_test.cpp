#include "klvr/engine/adam.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "klvr/engine/kernels.h"

namespace klvr::engine {
namespace {

TEST(Adam, FirstStepMovesEachWeightByTheLearningRate) {
    std::vector<float> w{1.0f, -2.0f, 0.5f}, g{0.3f, -4.0f, 0.0f}, m(3, 0.0f), v(3, 0.0f);
    adam_update(w.data(), g.data(), m.data(), v.data(), 3, 0.1, 1);
    // Bias-corrected first step: m_hat / sqrt(v_hat) = sign(g).
    EXPECT_NEAR(w[0], 0.9f, 1e-6);
    EXPECT_NEAR(w[1], -1.9f, 1e-6);
    EXPECT_EQ(w[2], 0.5f);
    EXPECT_EQ(g, std::vector<float>(3, 0.0f));
}

TEST(Adam, LaterStepsFollowThePyTorchFormula) {
    std::vector<float> w{1.0f}, g{0.5f}, m(1, 0.0f), v(1, 0.0f);
    adam_update(w.data(), g.data(), m.data(), v.data(), 1, 0.01, 1);
    g[0] = -0.25f;
    adam_update(w.data(), g.data(), m.data(), v.data(), 1, 0.01, 2);
    // m = 0.9 * 0.05 - 0.025, v = 0.999 * 2.5e-4 + 1e-3 * 0.0625, with bias corrections for t = 2.
    const double m2 = 0.9 * 0.05 + 0.1 * -0.25, v2 = 0.999 * 0.00025 + 0.001 * 0.0625;
    const double expected = 0.99 - 0.01 / (1 - 0.81) * m2 / (std::sqrt(v2) / std::sqrt(1 - 0.998001) + 1e-8);
    EXPECT_NEAR(w[0], expected, 1e-6);
    EXPECT_NEAR(m[0], m2, 1e-7);
}

// Every variant's update is bit for bit the portable one, tails of every length included; the
// values span gradients of zero, tiny and large magnitude, and moments already under way.
class AdamVariants : public ::testing::TestWithParam<size_t> {};

TEST_P(AdamVariants, MatchThePortableUpdateBitForBit) {
    const size_t n = GetParam();
    std::vector<float> w(n), g(n), m(n), v(n);
    for (size_t i = 0; i < n; ++i) {
        const float s = (i % 3 == 0 ? -1.0f : 1.0f);
        w[i] = s * 0.37f * static_cast<float>(i % 11);
        g[i] = i % 7 == 0 ? 0.0f : s * std::ldexp(1.3f + 0.01f * static_cast<float>(i), static_cast<int>(i % 40) - 30);
        m[i] = 0.01f * static_cast<float>(i % 5) - 0.02f;
        v[i] = 1e-6f * static_cast<float>(i % 13);
    }
    auto run = [&](KernelSet set, uint64_t step) {
        ForcedKernelSet forced(set);
        std::vector<float> ww = w, gg = g, mm = m, vv = v;
        adam_apply(ww.data(), gg.data(), mm.data(), vv.data(), n, adam_step(3e-3, step));
        EXPECT_EQ(gg, std::vector<float>(n, 0.0f)) << kernel_set_name(set);
        std::vector<float> all;
        for (const auto* x : {&ww, &mm, &vv}) all.insert(all.end(), x->begin(), x->end());
        return all;
    };
    for (uint64_t step : {1u, 7u, 1000u}) {
        const std::vector<float> want = run(KernelSet::Portable, step);
        for (KernelSet set : runnable_kernel_sets()) {
            const std::vector<float> got = run(set, step);
            ASSERT_EQ(got.size(), want.size());
            EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
                << kernel_set_name(set) << " n " << n << " step " << step;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, AdamVariants, ::testing::Values(0, 1, 7, 8, 15, 16, 17, 33, 1000));

}  // namespace
}  // namespace klvr::engine
