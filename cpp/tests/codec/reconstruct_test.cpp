/*
 * Checks the last step of decoding a window, finish_window, and two builders of coordinate arrays.
 * finish_window works in place: it scales and shifts values by band range, adds dense or sparse
 * residuals, then writes NaN over no-data pixels. The value buffer covers just the window, while
 * residuals and the no-data mask are indexed over the whole grid, so the tests convert between the
 * two.
 */
#include "klvr/codec/reconstruct.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace klvr::codec;

namespace {

// A 3 x 4 grid of 2 bands; the window is rows 1..2, columns 1..3.
const WindowGeometry kWindow{1, 1, 2, 3, 3, 4, 2};

std::vector<float> ramp(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = 0.125f * static_cast<float>(i);
    return v;
}

}  // namespace

TEST(FinishWindow, PerBandRangeThenResidualsThenNoData) {
    const float mins[] = {-1.0f, 10.0f};
    const float widths[] = {2.0f, 0.5f};
    std::vector<float> dense(3 * 4 * 2, 0.0f);
    // Grid value 23 becomes window value 11: row 2 - 1 = 1 and column 3 - 1 = 2, so (1 * 3 + 2) *
    // 2 + 1.
    dense[((2 * 4) + 3) * 2 + 1] = 7.0f;  // grid pixel (2, 3), band 1
    std::vector<uint8_t> nodata(3 * 4, 0);
    nodata[1 * 4 + 2] = 1;  // grid pixel (1, 2)
    auto v = ramp(2 * 3 * 2);
    const auto in = v;
    finish_window(v.data(), kWindow, {mins, widths, 2, false}, {dense.data()}, nodata.data());
    for (size_t px = 0; px < 6; ++px) {
        for (size_t b = 0; b < 2; ++b) {
            const size_t k = px * 2 + b;
            if (px == 1) {
                EXPECT_TRUE(std::isnan(v[k])) << k;
                continue;
            }
            // For k = 11 the input is 1.375: times 0.5 is 0.6875, plus 10 is 10.6875, and the
            // residual makes it 17.6875.
            float want = in[k] * widths[b];
            want = want + mins[b];
            if (px == 5 && b == 1) want += 7.0f;
            EXPECT_EQ(v[k], want) << k;
        }
    }
}

TEST(FinishWindow, SparseOutliersLandOnTheirPixelOnlyInsideTheWindow) {
    const float mins[] = {0.0f};
    const float widths[] = {1.0f};
    // (row 1, col 1, band 0) is window (0, 0); (row 0, col 0) lies outside the window.
    const int64_t positions[] = {0, (1 * 4 + 1) * 2, (2 * 4 + 3) * 2 + 1};
    const float values[] = {100.0f, 1.5f, -2.0f};
    std::vector<float> v(12, 0.0f);
    FrameResiduals res{nullptr, positions, values, 3};
    // One range serves both bands here. Minimum 0 and width 1 leave the zeros alone, so what
    // remains is the residuals.
    finish_window(v.data(), kWindow, {mins, widths, 1, false}, res, nullptr);
    std::vector<float> want(12, 0.0f);
    want[0] = 1.5f;
    want[11] = -2.0f;
    EXPECT_EQ(v, want);
}

TEST(FinishWindow, LogRangeUsesExpm1) {
    const float mins[] = {0.0f};
    // The range is in log space: 1 * log(101) + 0 goes through expm1 to 101 - 1 = 100.
    const float widths[] = {std::log(101.0f)};
    std::vector<float> v{1.0f, 0.0f};
    finish_window(v.data(), {0, 0, 1, 1, 1, 1, 2}, {mins, widths, 1, true}, {}, nullptr);
    EXPECT_NEAR(v[0], 100.0f, 1e-4f);
    EXPECT_EQ(v[1], 0.0f);
}

TEST(FinishWindow, RefusesWhatDoesNotFit) {
    const float r[] = {0.0f, 1.0f, 2.0f};
    std::vector<float> v(12);
    struct Case {
        WindowGeometry g;
        size_t n_range;
    };
    // Each case breaks one condition and keeps the rest valid, so a missing check shows up by
    // itself.
    const Case cases[] = {
        {{2, 1, 2, 3, 3, 4, 2}, 1},   // rows past the grid
        {{0, 2, 2, 3, 3, 4, 2}, 1},   // columns past the grid
        {{-1, 0, 2, 3, 3, 4, 2}, 1},  // negative offset
        {{0, 0, 0, 3, 3, 4, 2}, 1},   // empty window
        {kWindow, 3},                 // three ranges for two bands
    };
    for (const auto& c : cases) {
        EXPECT_THROW(finish_window(v.data(), c.g, {r, r, c.n_range, false}, {}, nullptr),
                     std::invalid_argument);
    }
    // Grid values run from 0 to 23, so 24 is the first bad position. Outside the grid is an error,
    // while inside the grid but outside the window is skipped.
    const int64_t outside[] = {3 * 4 * 2};
    const float one[] = {1.0f};
    EXPECT_THROW(finish_window(v.data(), kWindow, {r, r, 1, false}, {nullptr, outside, one, 1},
                               nullptr),
                 std::invalid_argument);
}

TEST(PointTimeCoords, PointMajorTimesFastest) {
    const float x[] = {0.1f, 0.2f, 0.3f};
    const float y[] = {0.9f, 0.8f, 0.7f};
    const float t[] = {0.0f, 0.5f};
    // No input holds -1, so a slot left unwritten fails the comparison.
    std::vector<float> out(3 * 2 * 3, -1.0f);
    point_time_coords(x, y, 3, t, 2, out.data());
    for (size_t p = 0; p < 3; ++p) {
        for (size_t k = 0; k < 2; ++k) {
            const float* row = out.data() + 3 * (p * 2 + k);
            EXPECT_EQ(row[0], x[p]);
            EXPECT_EQ(row[1], y[p]);
            EXPECT_EQ(row[2], t[k]);
        }
    }
    point_time_coords(x, y, 0, t, 2, nullptr);  // no points: nothing written
}

TEST(GridTimeCoords, RowMajorColumnsFastest) {
    const float x[] = {0.1f, 0.2f, 0.3f};
    const float y[] = {0.9f, 0.8f};
    std::vector<float> out(2 * 3 * 3, -1.0f);
    grid_time_coords(x, 3, y, 2, 0.25f, out.data());
    for (size_t i = 0; i < 2; ++i) {
        for (size_t j = 0; j < 3; ++j) {
            // For i = 1, j = 2 this is cell 5, so out[15..17] holds 0.3, 0.8, 0.25.
            const float* cell = out.data() + 3 * (i * 3 + j);
            EXPECT_EQ(cell[0], x[j]);
            EXPECT_EQ(cell[1], y[i]);
            EXPECT_EQ(cell[2], 0.25f);
        }
    }
    grid_time_coords(x, 3, y, 0, 0.0f, nullptr);  // no rows: nothing written
}
