/*
 * Runs a small decoder with random weights and checks that the route taken to a result does not
 * alter it. Weights must be loaded before the first forward call. Points can be given explicitly
 * or as a window of a pixel grid, and the same points are decoded under different thread counts,
 * batch sizes, orders and kernel sets. All of these must agree bit for bit or by float equality,
 * except kernel sets, which get a tolerance.
 */
#include "klvr/engine/decoder.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "klvr/engine/kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

using namespace klvr::engine;

namespace {

const char* kConfig = R"({"n_bands": 3, "xy_hash_size": 10, "xy_base_resolution": 8,
  "xy_n_levels": 5, "xy_per_level_scale": 1.6, "xy_features_per_level": 2, "t_hash_size": 9,
  "t_base_resolution": 4, "t_n_levels": 3, "t_per_level_scale": 1.5, "t_features_per_level": 2,
  "spatial_scale": 0.75, "decoder_hidden": 32, "n_hidden_layers": 2})";

// The seed is fixed, so each call returns a decoder with the same weights and the tests stay
// repeatable.
NativeDecoder loaded_decoder() {
    NativeDecoder d(kConfig);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> w(d.n_params());
    for (auto& v : w) v = u(rng);
    d.load_weights(w.data(), w.size());
    return d;
}

}  // namespace

TEST(NativeDecoder, Dimensions) {
    NativeDecoder d(kConfig);
    EXPECT_EQ(d.output_dim(), 3);
    // Five spatial levels of 2 features and three temporal levels of 2 give 10 + 6 = 16.
    EXPECT_EQ(d.decoder_in_dim(), 16);
    EXPECT_FALSE(d.loaded());
    float xyt[3] = {0, 0, 0}, out[3];
    EXPECT_THROW(d.forward(xyt, 1, out), std::runtime_error);
    // One weight short: the count has to match n_params.
    std::vector<float> w(d.n_params() - 1);
    EXPECT_THROW(d.load_weights(w.data(), w.size()), std::invalid_argument);
}

// Windows whose tiles start mid-row, rows longer than a tile, a row exactly a tile, one
// column, a last row cut short.
TEST(NativeDecoder, WindowEqualsExplicitCoordinates) {
    const NativeDecoder d = loaded_decoder();
    struct Case {
        int64_t off_c, off_r, width, n;
        double div_w, div_h;
    };
    // n need not be a multiple of width: 2900 points at width 1300 are two full rows and 300
    // points of a third. The offset of -4 puts the first columns below zero, where x is clamped to
    // 0.
    const Case cases[] = {
        {3, 2, 37, 37 * 29, 39.0, 30.0}, {0, 5, 1, 700, 1.0, 800.0}, {7, 0, 1300, 2900, 1400.0, 3.0},
        {0, 0, 512, 1536, 512.0, 3.0},   {-4, 9, 600, 1799, 590.0, 7.5},
    };
    for (const Case& c : cases) {
        const int64_t n = c.n;
        std::vector<float> xyt(3 * n), a(3 * n), b(3 * n);
        for (int64_t k = 0; k < n; ++k) {
            // Computed in double and narrowed once at the end, since the results are compared for
            // equality. In the first case k = 40 is column 3 of row 1, so x = (3 + 3 + 0.5) / 39
            // and y = (2 + 1 + 0.5) / 30.
            xyt[3 * k] = static_cast<float>(std::clamp((c.off_c + k % c.width + 0.5) / c.div_w, 0.0, 1.0));
            xyt[3 * k + 1] = static_cast<float>(std::clamp((c.off_r + k / c.width + 0.5) / c.div_h, 0.0, 1.0));
            xyt[3 * k + 2] = 0.4f;
        }
        d.forward(xyt.data(), n, a.data());
        d.forward_window(c.off_c, c.off_r, c.div_w, c.div_h, c.width, n, 0.4, b.data());
        EXPECT_EQ(a, b) << "width " << c.width << " n " << n;
    }
}

TEST(NativeDecoder, ThreadCountDoesNotChangeResults) {
    const NativeDecoder d = loaded_decoder();
    const size_t n = 5000;
    std::vector<float> xyt(3 * n), a(3 * n), b(3 * n);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (auto& v : xyt) v = u(rng);
    d.forward(xyt.data(), n, a.data());
    {
        // The limit lasts as long as this object, so the inner scope confines it to the second
        // run.
        tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
        d.forward(xyt.data(), n, b.data());
    }
    EXPECT_EQ(a, b);
}

TEST(NativeDecoder, WindowArgumentChecks) {
    EXPECT_THROW(NativeDecoder::check_window(8, 8, 0, 5), std::invalid_argument);
    EXPECT_THROW(NativeDecoder::check_window(8, 8, 4, -1), std::invalid_argument);
    EXPECT_THROW(NativeDecoder::check_window(0, 8, 4, 4), std::invalid_argument);
    EXPECT_THROW(NativeDecoder::check_window(8, NAN, 4, 4), std::invalid_argument);
    // A zero width is accepted when there are no points, as no row is ever formed.
    EXPECT_NO_THROW(NativeDecoder::check_window(8, 8, 0, 0));
}

TEST(NativeDecoder, NonFiniteCoordinatesGiveNaNNotACrash) {
    const NativeDecoder d = loaded_decoder();
    // Three points: a NaN, an infinity, and finite values far outside the unit range. Only the NaN
    // point's output is checked; the others just have to return.
    const float xyt[9] = {NAN, 0.5f, 0.5f, INFINITY, 0.5f, 0.5f, 1e30f, -1e30f, 0.5f};
    float out[9];
    d.forward(xyt, 3, out);
    EXPECT_TRUE(std::isnan(out[0]));
}

// A batch at or above the threshold is decoded in order of position; its rows must be the
// very bits each point gives alone, at its own index, whatever order the points come in.
TEST(NativeDecoder, OrderedBatchGivesTheRowsOfUnorderedChunks) {
    const NativeDecoder d = loaded_decoder();
    const size_t n = kOrderedForwardMinPoints + 777, od = 3;
    std::vector<float> xyt(3 * n);
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (auto& v : xyt) v = u(rng);
    const float odd[][3] = {{NAN, 0.5f, 0.5f}, {0.2f, INFINITY, 0.1f}, {0.3f, 0.4f, -INFINITY},
                            {-0.25f, 1.5f, 0.5f}, {1.0f, 1.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};
    // Spreads ten copies of each odd point over the batch. k = 1 writes the point with an infinite
    // y at row 1217 % n, the row checked for NaN further down.
    for (size_t k = 0; k < 60; ++k) std::copy(odd[k % 6], odd[k % 6] + 3, xyt.data() + 3 * (k * 1217 % n));
    std::vector<float> whole(n * od), chunks(n * od);
    d.forward(xyt.data(), n, whole.data());
    // A third of the threshold keeps each chunk below it, so the chunks are decoded without
    // ordering.
    const size_t chunk = kOrderedForwardMinPoints / 3;
    for (size_t b = 0; b < n; b += chunk) {
        d.forward(xyt.data() + 3 * b, std::min(chunk, n - b), chunks.data() + b * od);
    }
    // Compared as bytes because NaN never equals NaN, so a float comparison would fail on the odd
    // rows.
    EXPECT_EQ(std::memcmp(whole.data(), chunks.data(), whole.size() * sizeof(float)), 0);
    EXPECT_TRUE(std::isnan(whole[(1217 % n) * od]));  // the NaN row stays NaN

    // shuffled: row i of the shuffled batch is row perm[i] of the original
    std::vector<size_t> perm(n);
    for (size_t i = 0; i < n; ++i) perm[i] = i;
    std::shuffle(perm.begin(), perm.end(), rng);
    std::vector<float> shuffled(3 * n), out(n * od), expect(n * od);
    for (size_t i = 0; i < n; ++i) {
        // Input and expected output are gathered with the same perm, so the earlier whole-batch
        // result serves as the reference without decoding again.
        std::copy(xyt.data() + 3 * perm[i], xyt.data() + 3 * perm[i] + 3, shuffled.data() + 3 * i);
        std::copy(whole.data() + od * perm[i], whole.data() + od * perm[i] + od, expect.data() + od * i);
    }
    d.forward(shuffled.data(), n, out.data());
    EXPECT_EQ(std::memcmp(out.data(), expect.data(), out.size() * sizeof(float)), 0);
}

// Every kernel variant this machine runs decodes what the portable kernels decode, up to the
// rounding of fused multiply-adds, on points and on windows.
TEST(NativeDecoder, EveryKernelVariantDecodesAsThePortableOne) {
    const NativeDecoder d = loaded_decoder();
    const size_t n = 3000;
    std::vector<float> xyt(3 * n);
    std::mt19937 rng(21);
    // Reaches a little past 0 and 1, so points outside the unit range are compared too.
    std::uniform_real_distribution<float> u(-0.1f, 1.1f);
    for (auto& v : xyt) v = u(rng);
    std::vector<float> points_ref(3 * n), window_ref(3 * n);
    {
        // The portable set stays forced while this object lives. Its scope must close before the
        // loop forces the others.
        ForcedKernelSet portable(KernelSet::Portable);
        d.forward(xyt.data(), n, points_ref.data());
        d.forward_window(1, 2, 61.0, 50.0, 60, static_cast<int64_t>(n), 0.25, window_ref.data());
    }
    for (KernelSet set : runnable_kernel_sets()) {
        ForcedKernelSet forced(set);
        std::vector<float> points(3 * n), window(3 * n);
        d.forward(xyt.data(), n, points.data());
        d.forward_window(1, 2, 61.0, 50.0, 60, static_cast<int64_t>(n), 0.25, window.data());
        for (size_t i = 0; i < points.size(); ++i) {
            // The tolerance is absolute near zero and grows with the value: a reference of 3
            // allows 4e-4.
            EXPECT_NEAR(points[i], points_ref[i], 1e-4f * (1.0f + std::fabs(points_ref[i]))) << kernel_set_name(set);
            EXPECT_NEAR(window[i], window_ref[i], 1e-4f * (1.0f + std::fabs(window_ref[i]))) << kernel_set_name(set);
        }
    }
}
