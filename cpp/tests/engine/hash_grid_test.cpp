/*
 * Checks the hash grid from the bottom up: grid_entry maps a vertex to a table entry, grid_corners
 * gives a point's corner elements and weights, encode blends those corners and scatter_level adds
 * gradients back onto them. The small tests pin worked numbers for the portable helpers. The later
 * tests use grid_corners as the reference and compare the kernel variants with it, or with the
 * portable variant, bit for bit. ForcedKernelSet selects the variant for the scope it lives in, so
 * each measured call sits in its own block.
 */
#include "klvr/engine/hash_grid.h"

#include <gtest/gtest.h>

#include "klvr/engine/kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

using namespace klvr::engine;

namespace {

// D 2, 4 levels of 2 features, table budget 2^10, base resolution 8, scale 2: level 3 hashed.
HashGrid example_grid() { return HashGrid(GridConfig{2, 4, 2, 10, 8.0, 2.0}); }

}  // namespace

// Resolutions 8, 16, 32 and 64 give 64, 256 and 1024 dense entries and a last level capped at
// 1024, so (64 + 256 + 1024 + 1024) * 2 = 4736 parameters. Level 2 fills the budget exactly and is
// still dense. The constructor refuses dimension 4.
TEST(HashGrid, Layout) {
    const HashGrid g = example_grid();
    EXPECT_EQ(g.output_dim(), 8);
    EXPECT_EQ(g.n_params(), 4736u);
    ASSERT_EQ(g.levels().size(), 4u);
    EXPECT_FALSE(g.levels()[2].hashed);
    EXPECT_TRUE(g.levels()[3].hashed);
    EXPECT_THROW(HashGrid(GridConfig{4, 1, 1, 4, 2.0, 2.0}), std::invalid_argument);
}

// The values fit per-axis terms joined by XOR and cut to the table size: 489905 ^ 1 = 489904 for
// vertex (1, 1), where a sum would give 489906. A coordinate of -1 has every bit set, so the cut
// to 2^19 entries leaves 524287.
TEST(HashGrid, HashOfVertices) {
    LevelParams lv{1.0f, 1 << 20, uint64_t{1} << 19, true, 0};
    const int64_t a[2] = {1, 0}, b[2] = {0, 1}, c[2] = {1, 1}, d[2] = {-1, 0};
    EXPECT_EQ(grid_entry<2>(lv, a), 1u);
    EXPECT_EQ(grid_entry<2>(lv, b), 489905u);
    EXPECT_EQ(grid_entry<2>(lv, c), 489904u);
    EXPECT_EQ(grid_entry<2>(lv, d), 524287u);
    const int64_t e[3] = {0, 0, 1};
    EXPECT_EQ(grid_entry<3>(lv, e), 153493u);
}

// The dense index is x + 8 * y taken modulo the 64 entries as a whole, not per axis: (2, 3) gives
// 2 + 24 = 26. A plain C++ remainder would turn -1 into a negative index instead of 63.
TEST(HashGrid, DenseIndexWrapsWithTheFloorModulo) {
    LevelParams lv{7.0f, 8, 64, false, 0};
    const int64_t a[2] = {2, 3}, b[2] = {8, 7}, c[2] = {-1, 0};
    EXPECT_EQ(grid_entry<2>(lv, a), 26u);
    EXPECT_EQ(grid_entry<2>(lv, b), 0u);   // 64 wraps
    EXPECT_EQ(grid_entry<2>(lv, c), 63u);  // -1 wraps
}

TEST(HashGrid, CornersOfTheWorkedExamplePoint) {
    const HashGrid g = example_grid();
    const float pos[2] = {0.5f, 0.25f};
    uint64_t e[4];
    float w[4];
    // With scale 7 the point lands at 0.5 * 7 + 0.5 = 4 and 0.25 * 7 + 0.5 = 2.25, so the lower
    // vertex is (4, 2) and the fractions are 0 and 0.25. Bit 0 of the corner number steps x and
    // bit 1 steps y. The results are element indices with the feature count multiplied in: (4 + 2
    // * 8) * 2 = 40.
    grid_corners<2>(g.levels()[0], 2, pos, e, w);
    const uint64_t dense[4] = {40, 42, 56, 58};
    const float weights[4] = {0.75f, 0.0f, 0.25f, 0.0f};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(e[k], dense[k]);
        EXPECT_FLOAT_EQ(w[k], weights[k]);
    }
    grid_corners<2>(g.levels()[3], 2, pos, e, w);
    // Level 3 starts at element 2688, so 4320 is entry (4320 - 2688) / 2 = 816. Stepping x from 32
    // to 33 flips the lowest bit of the hash, which is why the pair 816, 817 goes up and the pair
    // 225, 224 goes down.
    const uint64_t hashed[4] = {4320, 4322, 3138, 3136};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(e[k], hashed[k]);
}

TEST(HashGrid, EncodeBlendsTheCornerEntries) {
    const HashGrid g = example_grid();
    std::vector<float> table(g.n_params());
    // Each table element holds its own index, so an output value shows which elements were read.
    std::iota(table.begin(), table.end(), 0.0f);
    const float pos[2] = {0.5f, 0.25f};
    float out[8];
    g.encode(table.data(), pos, 2, 1, out, 8);
    EXPECT_FLOAT_EQ(out[0], 0.75f * 40 + 0.25f * 56);
    // Output 7 is level 3, feature 1: the hashed corners 4320 and 3138, each moved on by one
    // element.
    EXPECT_FLOAT_EQ(out[7], 0.75f * 4321 + 0.25f * 3139);
    // (1, 1): the upper corners wrap onto the opposite side of level 0
    const float top[2] = {1.0f, 1.0f};
    g.encode(table.data(), top, 2, 1, out, 8);
    // The scaled position is 7.5 on both axes, so the four weights are 0.25. Vertices (7, 7), (8,
    // 7), (7, 8) and (8, 8) have indices 63, 64, 71 and 72, which wrap to 63, 0, 7 and 8 and
    // double to the elements 126, 0, 14 and 16.
    EXPECT_FLOAT_EQ(out[0], 0.25f * (126 + 0 + 14 + 16));
}

// 8388607.5 is the largest float32 that still has a fraction, and 1e20 does not fit an int64, so a
// floor that went through an integer would fail on it. For infinity and NaN a plain cast to
// int64_t is undefined in C++, so to_int64 must give a fixed value, the minimum.
TEST(HashGrid, FloorAndConversionAreTotal) {
    for (float x : {-2.5f, -1.0f, -0.25f, 0.0f, 0.5f, 3.0f, 1e7f, 8388607.5f, -8388607.5f, 1e20f}) {
        EXPECT_EQ(floor_f32(x), std::floor(x)) << x;
    }
    EXPECT_TRUE(std::isnan(floor_f32(std::numeric_limits<float>::quiet_NaN())));
    EXPECT_EQ(to_int64(std::numeric_limits<float>::infinity()), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(to_int64(std::numeric_limits<float>::quiet_NaN()), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(to_int64(-3.0f), -3);
}

// Every variant this machine runs gives the portable encoding bit for bit.
TEST(HashGrid, EveryVariantAgreesWithThePortableOneBitForBit) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-0.2f, 1.2f);
    for (KernelSet set : runnable_kernel_sets()) {
        for (int dim : {2, 3}) {
            for (int features : {1, 2, 3, 4, 8}) {
                // dense levels, levels whose upper corner wraps, hashed levels
                const HashGrid g(GridConfig{dim, 7, features, dim == 2 ? 12 : 11, 6.0, 1.7});
                std::vector<float> table(g.n_params());
                for (auto& v : table) v = u(rng);
                const size_t n = 1000;
                std::vector<float> pos(n * 3);
                for (auto& v : pos) v = u(rng);
                const float special[] = {0.0f, 1.0f, -1.0f, 1e9f, -1e9f, NAN, INFINITY, 0.999999f};
                // The special values become the first coordinate of the last eight points.
                // Out-of-range, infinite and NaN positions must still yield table indices that can
                // be read.
                for (size_t i = 0; i < 8; ++i) pos[3 * (n - 1 - i)] = special[i];
                std::vector<float> a(n * g.output_dim()), b(a.size());
                {
                    // The forced choice ends with this block, so the next one starts from the
                    // automatic variant again.
                    ForcedKernelSet forced(set);
                    g.encode(table.data(), pos.data(), 3, n, a.data(), g.output_dim());
                }
                {
                    ForcedKernelSet portable(KernelSet::Portable);
                    g.encode(table.data(), pos.data(), 3, n, b.data(), g.output_dim());
                }
                // Comparing bytes accepts equal NaNs, which == would reject, and tells 0.0 from
                // -0.0.
                EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0)
                    << kernel_set_name(set) << " dim " << dim << " features " << features;
            }
        }
    }
}

// Every variant blends exactly the corners grid_corners finds, level by level, whatever the
// number of levels against the encode's look-ahead, with level tables large enough to be
// prefetched, and with a last chunk of points cut short.
TEST(HashGrid, EncodeOfEveryLevelCountIsThePlainBlendOfItsCorners) {
    struct Case {
        int dim, levels, features, log2_size;
        size_t n;
    };
    const Case cases[] = {
        {2, 1, 2, 10, 70}, {3, 1, 2, 10, 33}, {2, 2, 2, 12, 31}, {3, 2, 4, 12, 64},
        {2, 3, 1, 17, 45}, {2, 6, 2, 17, 100}, {3, 5, 2, 17, 97}, {3, 4, 4, 16, 40},
    };
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-0.1f, 1.1f);
    for (KernelSet set : runnable_kernel_sets()) {
        for (const Case& c : cases) {
            const HashGrid g(GridConfig{c.dim, c.levels, c.features, c.log2_size, 16.0, 2.0});
            std::vector<float> table(g.n_params());
            for (auto& v : table) v = u(rng);
            std::vector<float> pos(c.n * 3);
            for (auto& v : pos) v = u(rng);
            const size_t width = static_cast<size_t>(g.output_dim());
            // Filling with NaN makes an output value that encode never writes show up as a
            // mismatch.
            std::vector<float> out(c.n * width, NAN);
            {
                ForcedKernelSet forced(set);
                g.encode(table.data(), pos.data(), 3, c.n, out.data(), width);
            }
            size_t wrong = 0;
            for (size_t i = 0; i < c.n; ++i) {
                for (int l = 0; l < g.n_levels(); ++l) {
                    uint64_t e[8];
                    float w[8];
                    const LevelParams& lv = g.levels()[static_cast<size_t>(l)];
                    if (c.dim == 2) {
                        grid_corners<2>(lv, c.features, pos.data() + 3 * i, e, w);
                    } else {
                        grid_corners<3>(lv, c.features, pos.data() + 3 * i, e, w);
                    }
                    for (int f = 0; f < c.features; ++f) {
                        // The sum starts from the first product and adds corners in ascending
                        // order. Float addition is not associative, so another order could change
                        // the last bit and fail the byte comparison.
                        float acc = table[e[0] + f] * w[0];
                        for (int k = 1; k < (1 << c.dim); ++k) acc += table[e[k] + f] * w[k];
                        // A point's row holds its levels one after another, each with its features
                        // side by side.
                        const float got = out[i * width + static_cast<size_t>(l * c.features + f)];
                        wrong += std::memcmp(&acc, &got, sizeof(float)) != 0;
                    }
                }
            }
            EXPECT_EQ(wrong, 0u) << kernel_set_name(set) << " dim " << c.dim << " levels " << c.levels
                                 << " features " << c.features << " table 2^" << c.log2_size;
        }
    }
}

// The scatter of every variant adds each point's gradient onto exactly the corners the
// encoding reads, with their weights, in point order: bit for bit the plain loop over
// grid_corners, on dense, wrapping and hashed levels, with rows of zero gradient and
// positions outside the grid.
TEST(HashGrid, ScatterOfEveryVariantIsThePlainLoopOverTheCorners) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-0.2f, 1.2f);
    for (KernelSet set : runnable_kernel_sets()) {
        for (int dim : {2, 3}) {
            for (int features : {1, 2, 4}) {
                // Resolutions run 5, 9, 17, 30, 53, 95. The 2D budget of 1024 keeps levels up to
                // 30^2 = 900 dense, the 3D budget of 512 only 5^3 = 125.
                const HashGrid g(GridConfig{dim, 6, features, dim == 2 ? 10 : 9, 5.0, 1.8});
                const size_t n = 333;  // not a multiple of the chunks
                std::vector<float> pos(n * 3), grad_features(n * features);
                for (auto& v : pos) v = u(rng);
                for (size_t i = 0; i < n; ++i) {
                    // Points 3, 10, 17 and so on get a gradient row of zeros.
                    for (int f = 0; f < features; ++f) grad_features[i * features + f] = i % 7 == 3 ? 0.0f : u(rng);
                }
                pos[3 * 10] = 1e9f;
                pos[3 * 11 + 1] = -1e9f;
                std::vector<float> start(g.n_params());
                for (auto& v : start) v = u(rng);
                for (int level = 0; level < g.n_levels(); ++level) {
                    const LevelParams& lv = g.levels()[level];
                    // Starting from random values rather than zeros shows that scatter_level adds
                    // to the table and does not overwrite it. The buffer spans the whole grid, so
                    // a write outside the level being scattered is caught too.
                    std::vector<float> want = start;
                    uint64_t element[8];
                    float weight[8];
                    for (size_t i = 0; i < n; ++i) {
                        const float* gi = grad_features.data() + i * features;
                        if (std::all_of(gi, gi + features, [](float v) { return v == 0.0f; })) continue;
                        if (dim == 2) grid_corners<2>(lv, features, pos.data() + 3 * i, element, weight);
                        else grid_corners<3>(lv, features, pos.data() + 3 * i, element, weight);
                        for (int k = 0; k < (1 << dim); ++k) {
                            // Corners of one point can share an entry, through a hash collision
                            // for instance, and then both contributions must land. Adding one at a
                            // time does that, while a variant that loads several elements, adds
                            // and stores them back could lose one.
                            for (int f = 0; f < features; ++f) want[element[k] + f] += weight[k] * gi[f];
                        }
                    }
                    std::vector<float> got = start;
                    {
                        ForcedKernelSet forced(set);
                        g.scatter_level(level, grad_features.data(), pos.data(), 3, n, got.data());
                    }
                    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
                        << kernel_set_name(set) << " dim " << dim << " features " << features << " level " << level;
                    // the level in three disjoint ranges of entries (one of them empty) sums the same
                    const uint64_t begin = lv.offset, end = lv.offset + lv.size * features;
                    // The cut is a whole number of entries past the level's start: 25 entries of 2
                    // features give 25 / 3 = 8 entries, so element 16 of 50.
                    const uint64_t cut = begin + (lv.size / 3) * features;
                    std::vector<float> parts = start;
                    {
                        ForcedKernelSet forced(set);
                        // Ranges may be run in any order, here the upper part first, because they
                        // share no element. Each element still receives its own contributions in
                        // point order, so the bits match the single pass.
                        for (auto [a, b] : {std::pair{cut, end}, std::pair{begin, begin}, std::pair{begin, cut}}) {
                            g.scatter_level(level, grad_features.data(), pos.data(), 3, n, parts.data(), a, b);
                        }
                    }
                    EXPECT_EQ(std::memcmp(parts.data(), want.data(), parts.size() * sizeof(float)), 0)
                        << kernel_set_name(set) << " ranges, dim " << dim << " features " << features << " level " << level;
                }
                EXPECT_THROW(g.scatter_level(g.n_levels(), grad_features.data(), pos.data(), 3, n, start.data()),
                             std::out_of_range);
                EXPECT_THROW(g.scatter_level(-1, grad_features.data(), pos.data(), 3, n, start.data()), std::out_of_range);
                // A range must begin on an entry boundary. Element 1 splits the first entry when
                // there are 2 or 4 features, but with a single feature it is a valid start.
                if (features > 1) {
                    EXPECT_THROW(g.scatter_level(0, grad_features.data(), pos.data(), 3, n, start.data(), 1),
                                 std::invalid_argument);
                }
            }
        }
    }
}
