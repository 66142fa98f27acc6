#include "klvr/engine/adam.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "klvr/engine/kernels.h"

namespace klvr::engine {
namespace {

size_t floats_to_next_line(const float* p) {
    return ((64 - reinterpret_cast<uintptr_t>(p) % 64) % 64) / sizeof(float);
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

// Every variant's update is bit for bit the portable one, with stores kept or streamed past
// the cache: tails of every length, arrays starting anywhere in a cache line (the streamed
// kernels update the line's head apart), and arrays at different offsets within their lines
// (which cannot be streamed together). The values span gradients of zero, tiny and large
// magnitude, and moments already under way.
struct AdamCase {
    size_t n;
    size_t offset;     // floats from the start of a cache line
    size_t m_skew;     // extra floats before the first moment's array
    bool stream;
};

class AdamVariants : public ::testing::TestWithParam<AdamCase> {};

TEST_P(AdamVariants, MatchThePortableUpdateBitForBit) {
    const AdamCase c = GetParam();
    const size_t n = c.n;
    // one buffer of 64-byte-aligned slots, each array at its offset within a line
    const size_t slot = (n + 64) / 16 * 16 + 32;
    std::vector<float> buffer(4 * slot + 16);
    float* base = buffer.data() + floats_to_next_line(buffer.data());
    auto array = [&](int k) { return base + k * slot + c.offset + (k == 2 ? c.m_skew : 0); };
    std::vector<float> w(n), g(n), m(n), v(n);
    for (size_t i = 0; i < n; ++i) {
        const float s = (i % 3 == 0 ? -1.0f : 1.0f);
        w[i] = s * 0.37f * static_cast<float>(i % 11);
        g[i] = i % 7 == 0 ? 0.0f : s * std::ldexp(1.3f + 0.01f * static_cast<float>(i), static_cast<int>(i % 40) - 30);
        m[i] = 0.01f * static_cast<float>(i % 5) - 0.02f;
        v[i] = 1e-6f * static_cast<float>(i % 13);
    }
    auto run = [&](KernelSet set, uint64_t step, bool stream) {
        ForcedKernelSet forced(set);
        float* arrays[4] = {array(0), array(1), array(2), array(3)};
        std::copy(w.begin(), w.end(), arrays[0]);
        std::copy(g.begin(), g.end(), arrays[1]);
        std::copy(m.begin(), m.end(), arrays[2]);
        std::copy(v.begin(), v.end(), arrays[3]);
        adam_apply(arrays[0], arrays[1], arrays[2], arrays[3], n, adam_step(3e-3, step), stream);
        EXPECT_EQ(std::vector<float>(arrays[1], arrays[1] + n), std::vector<float>(n, 0.0f)) << kernel_set_name(set);
        std::vector<float> all;
        for (int k : {0, 2, 3}) all.insert(all.end(), arrays[k], arrays[k] + n);
        return all;
    };
    for (uint64_t step : {1u, 7u, 1000u}) {
        const std::vector<float> want = run(KernelSet::Portable, step, false);
        for (KernelSet set : runnable_kernel_sets()) {
            const std::vector<float> got = run(set, step, c.stream);
            ASSERT_EQ(got.size(), want.size());
            EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
                << kernel_set_name(set) << " n " << n << " offset " << c.offset << " skew " << c.m_skew
                << " stream " << c.stream << " step " << step;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, AdamVariants,
                         ::testing::Values(AdamCase{0, 0, 0, false}, AdamCase{1, 0, 0, false}, AdamCase{7, 0, 0, false},
                                           AdamCase{8, 0, 0, false}, AdamCase{15, 0, 0, false},
                                           AdamCase{16, 0, 0, false}, AdamCase{17, 0, 0, false},
                                           AdamCase{33, 0, 0, false}, AdamCase{1000, 0, 0, false},
                                           // streamed: whole lines only, heads and tails apart
                                           AdamCase{0, 0, 0, true}, AdamCase{5, 3, 0, true}, AdamCase{16, 0, 0, true},
                                           AdamCase{17, 0, 0, true}, AdamCase{40, 1, 0, true},
                                           AdamCase{40, 15, 0, true}, AdamCase{1000, 8, 0, true},
                                           AdamCase{1003, 13, 0, true},
                                           // lines at different offsets: the stores are kept
                                           AdamCase{1000, 0, 1, true}, AdamCase{1000, 4, 5, true}));

// A large update streams its stores; it is the same as one range at a time kept in cache.
TEST(Adam, LargeUpdateMatchesTheKeptOne) {
    const size_t n = kStreamedAdam + 37;
    std::vector<float> w(n), g(n), m(n, 0.01f), v(n, 1e-5f);
    for (size_t i = 0; i < n; ++i) {
        w[i] = 0.001f * static_cast<float>(i % 101) - 0.05f;
        g[i] = i % 5 == 0 ? 0.0f : 1e-3f * static_cast<float>(i % 17) - 0.008f;
    }
    std::vector<float> w2 = w, g2 = g, m2 = m, v2 = v;
    adam_update(w.data(), g.data(), m.data(), v.data(), n, 1e-2, 3);
    adam_apply(w2.data(), g2.data(), m2.data(), v2.data(), n, adam_step(1e-2, 3), false);
    EXPECT_EQ(std::memcmp(w.data(), w2.data(), n * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(m.data(), m2.data(), n * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(v.data(), v2.data(), n * sizeof(float)), 0);
    EXPECT_EQ(g, std::vector<float>(n, 0.0f));
}

}  // namespace
}  // namespace klvr::engine
