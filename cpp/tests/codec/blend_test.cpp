#include "klvr/codec/blend.h"

#include <gtest/gtest.h>

#include <cmath>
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
    BlendSum sum{acc.data(), wsum.data(), 6, 2};
    const std::vector<float> a = {1, 10, 2, 20, 3, 30, kNaN, kNaN};
    const std::vector<float> b = {5, 50, 7, 70, 9, kInf, 11, 110};
    const float ones[] = {1.0f, 1.0f};
    const float wa[] = {1.0f, 0.5f};
    const float wb[] = {0.25f, 1.0f};
    blend_add_window(sum, 3, a.data(), 2, 2, 0, 0, ones, wa);
    blend_add_window(sum, 3, b.data(), 2, 2, 0, 1, ones, wb);
    blend_finish(sum);
    // row 0: col 0 A alone, col 1 (0.5*2 + 0.25*5) / 0.75, col 2 B alone
    EXPECT_FLOAT_EQ(acc[0], 1.0f);
    EXPECT_FLOAT_EQ(acc[2], (0.5f * 2 + 0.25f * 5) / 0.75f);
    EXPECT_FLOAT_EQ(acc[3], (0.5f * 20 + 0.25f * 50) / 0.75f);
    EXPECT_FLOAT_EQ(acc[4], 7.0f);
    // row 1: col 0 A, col 1 A is NaN and B has an infinite band: no weight, NaN
    EXPECT_FLOAT_EQ(acc[6], 3.0f);
    EXPECT_TRUE(std::isnan(acc[8]) && std::isnan(acc[9]));
    EXPECT_FLOAT_EQ(acc[10], 11.0f);
}

TEST(BlendWindow, RefusesPiecesOutsideTheGrid) {
    std::vector<float> acc(2 * 3, 0.0f), wsum(2 * 3, 0.0f), piece(2 * 2, 1.0f);
    BlendSum sum{acc.data(), wsum.data(), 6, 1};
    const float w[] = {1.0f, 1.0f};
    EXPECT_THROW(blend_add_window(sum, 3, piece.data(), 2, 2, 0, 2, w, w), std::invalid_argument);
    EXPECT_THROW(blend_add_window(sum, 3, piece.data(), 2, 2, 1, 0, w, w), std::invalid_argument);
    EXPECT_THROW(blend_add_window(sum, 4, piece.data(), 1, 1, 0, 0, w, w), std::invalid_argument);
}

TEST(BlendPoints, AddsChosenFramesOfChosenPoints) {
    // 3 points x 2 frames x 1 band; the piece holds points 2 and 0 at frame 1
    std::vector<float> acc(6, 0.0f), wsum(6, 0.0f);
    BlendSum sum{acc.data(), wsum.data(), 6, 1};
    const float piece[] = {4.0f, 8.0f};
    const int64_t points[] = {2, 0};
    const int64_t frames[] = {1};
    const float weights[] = {0.5f, 2.0f};
    blend_add_points(sum, 2, piece, 2, 1, points, frames, weights);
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
    const int64_t good = 0, point_out = 3, frame_out = 2, negative = -1;
    EXPECT_THROW(blend_add_points(sum, 2, piece, 1, 1, &point_out, &good, weight),
                 std::invalid_argument);
    EXPECT_THROW(blend_add_points(sum, 2, piece, 1, 1, &good, &frame_out, weight),
                 std::invalid_argument);
    EXPECT_THROW(blend_add_points(sum, 2, piece, 1, 1, &negative, &good, weight),
                 std::invalid_argument);
    EXPECT_THROW(blend_add_points(sum, 4, piece, 1, 1, &good, &good, weight),
                 std::invalid_argument);
}
