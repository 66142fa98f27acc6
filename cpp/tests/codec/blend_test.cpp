/*
 * Exercises the weighted blending of overlapping pieces into one shared sum. The test owns two
 * flat arrays, one of weighted values per cell and band and one of weights per cell, and a
 * BlendSum points at both. Adding a window or a set of points accumulates into them, so adds may
 * repeat and overlap. blend_finish then has to come last, because it divides in place and turns
 * cells without weight into NaN. blend_point_shares does the whole job in one call and is held to
 * the step-by-step result bit for bit.
 */
#include "klvr/codec/blend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

using namespace klvr::codec;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

}  // namespace

TEST(BlendWindow, WeightedMeanOfTwoPiecesSkipsNonFiniteCells) {
    // a 2 x 3 grid of 2 bands; piece A covers columns 0..1, piece B columns 1..2
    std::vector<float> acc(2 * 3 * 2, 0.0f), wsum(2 * 3, 0.0f);
    // The last two numbers are the cell count (2 x 3) and the bands per cell. The grid width is
    // not part of the sum, so each call passes it.
    BlendSum sum{acc.data(), wsum.data(), 6, 2};
    const std::vector<float> a = {1, 10, 2, 20, 3, 30, kNaN, kNaN};
    // The third cell is (9, inf). One bad band must drop the whole cell, otherwise band 0 would
    // get weight that band 1 lacks, and a single weight per cell could no longer serve both.
    const std::vector<float> b = {5, 50, 7, 70, 9, kInf, 11, 110};
    const float ones[] = {1.0f, 1.0f};
    const float wa[] = {1.0f, 0.5f};
    const float wb[] = {0.25f, 1.0f};
    // After the piece come its height and width, its top row and left column in the grid, then the
    // row weights and the column weights. A cell's weight is the product of the two.
    blend_add_window(sum, 3, a.data(), 2, 2, 0, 0, ones, wa);
    blend_add_window(sum, 3, b.data(), 2, 2, 0, 1, ones, wb);
    blend_finish(sum);
    // row 0: col 0 A alone, col 1 (0.5*2 + 0.25*5) / 0.75, col 2 B alone
    EXPECT_FLOAT_EQ(acc[0], 1.0f);
    // The sum is 1 + 1.25 = 2.25 over a weight of 0.75, which gives 3; band 1 gives 22.5 / 0.75 =
    // 30.
    EXPECT_FLOAT_EQ(acc[2], (0.5f * 2 + 0.25f * 5) / 0.75f);
    EXPECT_FLOAT_EQ(acc[3], (0.5f * 20 + 0.25f * 50) / 0.75f);
    EXPECT_FLOAT_EQ(acc[4], 7.0f);
    // row 1: col 0 A, col 1 A is NaN and B has an infinite band: no weight, NaN
    EXPECT_FLOAT_EQ(acc[6], 3.0f);
    // Row 1, column 1 is cell 1 * 3 + 1 = 4, so its two bands sit at 8 and 9.
    EXPECT_TRUE(std::isnan(acc[8]) && std::isnan(acc[9]));
    EXPECT_FLOAT_EQ(acc[10], 11.0f);
}

TEST(BlendWindow, SmallAndSplitPiecesAddEveryCellOnce) {
    // a piece blended inline and one large enough to be split across tasks, each at an offset
    struct Case {
        int64_t h, w;
    };
    for (const Case c : {Case{3, 5}, Case{300, 40}}) {
        // The grid is larger than the piece on all four sides: three rows above and one below, two
        // columns left and one right. A write that strays by one lands in a margin that must stay
        // zero.
        const int64_t grid_h = c.h + 4, grid_w = c.w + 3, nb = 2, r0 = 3, c0 = 2;
        std::vector<float> acc(grid_h * grid_w * nb, 0.0f), wsum(grid_h * grid_w, 0.0f);
        BlendSum sum{acc.data(), wsum.data(), grid_h * grid_w, nb};
        std::vector<float> piece(c.h * c.w * nb), wy(c.h), wx(c.w);
        // Values are whole numbers up to 96 and weights are multiples of 0.5 up to 7 * 2.5 = 17.5,
        // so the products are exact in float32 and can be compared with ASSERT_EQ. No weight is
        // zero, so a skipped cell shows in wsum.
        for (size_t k = 0; k < piece.size(); ++k) piece[k] = static_cast<float>(k % 97);
        for (int64_t i = 0; i < c.h; ++i) wy[i] = 1.0f + static_cast<float>(i % 7);
        for (int64_t j = 0; j < c.w; ++j) wx[j] = 0.5f + static_cast<float>(j % 3);
        blend_add_window(sum, grid_w, piece.data(), c.h, c.w, r0, c0, wy.data(), wx.data());
        for (int64_t r = 0; r < grid_h; ++r) {
            for (int64_t q = 0; q < grid_w; ++q) {
                const int64_t i = r - r0, j = q - c0;
                const bool in = i >= 0 && i < c.h && j >= 0 && j < c.w;
                const float w = in ? wy[i] * wx[j] : 0.0f;
                // The raw sums are compared without blend_finish. A cell added twice would have
                // doubled weight and doubled value, and the division would hide that.
                ASSERT_EQ(wsum[r * grid_w + q], w) << c.h << "x" << c.w << " at " << r << ", " << q;
                for (int64_t b = 0; b < nb; ++b) {
                    const float v = in ? w * piece[(i * c.w + j) * nb + b] : 0.0f;
                    ASSERT_EQ(acc[(r * grid_w + q) * nb + b], v);
                }
            }
        }
    }
}

TEST(BlendWindow, RefusesPiecesOutsideTheGrid) {
    std::vector<float> acc(2 * 3, 0.0f), wsum(2 * 3, 0.0f), piece(2 * 2, 1.0f);
    BlendSum sum{acc.data(), wsum.data(), 6, 1};
    const float w[] = {1.0f, 1.0f};
    // Column 2 plus width 2 ends at 4 in a grid 3 wide. Unchecked, the last column would wrap into
    // the next row.
    EXPECT_THROW(blend_add_window(sum, 3, piece.data(), 2, 2, 0, 2, w, w), std::invalid_argument);
    // Six cells at width 3 make two rows, and row 1 plus height 2 needs three.
    EXPECT_THROW(blend_add_window(sum, 3, piece.data(), 2, 2, 1, 0, w, w), std::invalid_argument);
    // The 1 x 1 piece would fit at the origin. The fault is the width, as 6 cells do not divide
    // into rows of 4.
    EXPECT_THROW(blend_add_window(sum, 4, piece.data(), 1, 1, 0, 0, w, w), std::invalid_argument);
}

TEST(BlendPoints, AddsChosenFramesOfChosenPoints) {
    // 3 points x 2 frames x 1 band; the piece holds points 2 and 0 at frame 1
    std::vector<float> acc(6, 0.0f), wsum(6, 0.0f);
    // A cell is point * 2 + frame here, so point 2 at frame 1 is cell 5 and point 0 at frame 1 is
    // cell 1.
    BlendSum sum{acc.data(), wsum.data(), 6, 1};
    const float piece[] = {4.0f, 8.0f};
    const int64_t points[] = {2, 0};
    const int64_t frames[] = {1};
    const float weights[] = {0.5f, 2.0f};
    blend_add_points(sum, 2, piece, 2, 1, points, frames, weights);
    // The second identical add doubles the weights (0.5 to 1, 2 to 4) but must leave the means at
    // 4 and 8.
    blend_add_points(sum, 2, piece, 2, 1, points, frames, weights);
    EXPECT_FLOAT_EQ(wsum[5], 1.0f);
    EXPECT_FLOAT_EQ(wsum[1], 4.0f);
    blend_finish(sum);
    EXPECT_FLOAT_EQ(acc[5], 4.0f);
    EXPECT_FLOAT_EQ(acc[1], 8.0f);
    EXPECT_TRUE(std::isnan(acc[0]) && std::isnan(acc[2]) && std::isnan(acc[4]));
}

TEST(BlendPoints, RefusesIndicesOutsideTheSum) {
    std::vector<float> acc(6, 0.0f), wsum(6, 0.0f);
    BlendSum sum{acc.data(), wsum.data(), 6, 1};
    const float piece[] = {1.0f};
    const float weight[] = {1.0f};
    // Six cells at 2 frames are points 0..2 and frames 0..1. Frame 2 of point 0 would be cell 2,
    // which lies inside the sum but belongs to point 1, so a check of the final cell index alone
    // is not enough.
    const int64_t good = 0, point_out = 3, frame_out = 2, negative = -1;
    EXPECT_THROW(blend_add_points(sum, 2, piece, 1, 1, &point_out, &good, weight),
                 std::invalid_argument);
    EXPECT_THROW(blend_add_points(sum, 2, piece, 1, 1, &good, &frame_out, weight),
                 std::invalid_argument);
    EXPECT_THROW(blend_add_points(sum, 2, piece, 1, 1, &negative, &good, weight),
                 std::invalid_argument);
    // Both indices are valid; 6 cells do not divide into points of 4 frames.
    EXPECT_THROW(blend_add_points(sum, 4, piece, 1, 1, &good, &good, weight),
                 std::invalid_argument);
}

TEST(BlendPointShares, EqualsAddingEachShareInTurnThenFinishing) {
    // three shares over 20,000 points at 3 frames of 2 bands: overlaps, non-finite values,
    // signed zeros, a share that holds some frames only
    const int64_t n = 20000, nf = 3, nb = 2;
    // The second share lists its frames out of order, which is allowed for frames. Points are
    // different: the loop below pushes them in strictly ascending order, as blend_point_shares
    // demands.
    std::vector<std::vector<int64_t>> pts(3), frs = {{0, 1, 2}, {2, 0}, {1}};
    std::vector<std::vector<float>> vals(3), wts(3);
    for (int64_t p = 0; p < n; ++p) {
        if (p % 3 != 2) pts[0].push_back(p);
        if (p % 2 == 0) pts[1].push_back(p);
        if (p % 5 == 1) pts[2].push_back(p);
    }
    uint32_t seed = 1;
    // Unsigned arithmetic wraps, so the sequence is the same on each run. The shift drops the low
    // bits, which repeat with short periods in such a generator.
    auto next = [&seed] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
    for (size_t s = 0; s < 3; ++s) {
        for (size_t i = 0; i < pts[s].size() * frs[s].size() * nb; ++i) {
            const uint32_t r = next();
            vals[s].push_back(r % 97 == 0 ? kNaN : r % 89 == 0 ? kInf : r % 83 == 0 ? -0.0f
                                                                : (r % 2000) * 0.37f - 300.0f);
        }
        // There is one weight per point, shared by its frames, and it is above zero: from 1/997 to
        // 1000/997.
        for (size_t i = 0; i < pts[s].size(); ++i) wts[s].push_back((next() % 1000 + 1) / 997.0f);
    }
    std::vector<float> acc(n * nf * nb, 0.0f), wsum(n * nf, 0.0f);
    BlendSum sum{acc.data(), wsum.data(), n * nf, nb};
    std::vector<PointShare> shares;
    for (size_t s = 0; s < 3; ++s) {
        const auto k = static_cast<int64_t>(pts[s].size());
        const auto f = static_cast<int64_t>(frs[s].size());
        // The shares are added in the same order in which they are listed for the single call.
        // Float addition depends on order, so another order could change the last bits.
        blend_add_points(sum, nf, vals[s].data(), k, f, pts[s].data(), frs[s].data(),
                         wts[s].data());
        shares.push_back({vals[s].data(), k, pts[s].data(), f, frs[s].data(), wts[s].data()});
    }
    blend_finish(sum);
    // The filler 123 shows up wherever the call fails to write, including cells that no share
    // reaches.
    std::vector<float> out(n * nf * nb, 123.0f);
    blend_point_shares(out.data(), n, nf, nb, shares);
    // The bytes are compared because == would reject equal NaNs and accept -0 for +0.
    ASSERT_EQ(std::memcmp(out.data(), acc.data(), out.size() * sizeof(float)), 0);
    // point 5 is in no share (5 % 3 == 2, 5 is odd, 5 % 5 == 0)
    for (int64_t f = 0; f < nf; ++f) EXPECT_TRUE(std::isnan(out[(5 * nf + f) * nb]));
}

TEST(BlendPointShares, RefusesPointsOutOfOrderOrOutside) {
    std::vector<float> out(4 * 2);
    const float v[] = {1.0f, 2.0f};
    const float w[] = {1.0f, 1.0f};
    const int64_t frame = 0, far_frame = 2;
    const int64_t down[] = {2, 1}, twice[] = {1, 1}, outside[] = {1, 4}, ok[] = {0, 3};
    // Each run offers one share of two points at a single frame to an output of 4 points x 2
    // frames x 1 band.
    auto run = [&](const int64_t* p, const int64_t* f) {
        blend_point_shares(out.data(), 4, 2, 1, {{v, 2, p, 1, f, w}});
    };
    // The accepted call shows that the shape is sound, so each refusal below comes from its
    // indices: falling, repeated, point 4 of 4, or frame 2 of 2.
    EXPECT_NO_THROW(run(ok, &frame));
    EXPECT_THROW(run(down, &frame), std::invalid_argument);
    EXPECT_THROW(run(twice, &frame), std::invalid_argument);
    EXPECT_THROW(run(outside, &frame), std::invalid_argument);
    EXPECT_THROW(run(ok, &far_frame), std::invalid_argument);
}
