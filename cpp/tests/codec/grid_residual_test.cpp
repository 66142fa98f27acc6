/*
 * Checks the correction of a decoded grid by a residual frame. Row and column lists select frame
 * cells, and the residual found at each pair is added in place to the output cell at the same
 * positions in the lists. correct_grid does this too, but also blanks masked cells with NaN; its
 * mask and its frame are each optional. Indices and shapes have to be checked before the first
 * write, so that a refused call leaves the values as they were.
 */
#include "klvr/codec/grid_residual.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

using namespace klvr::codec;

namespace {

// A 3 x 4 frame of `bands` bands whose value is 100 * row + 10 * col + band.
std::vector<float> frame_values(int64_t bands) {
    // Digits name the place: row 2, column 3, band 1 is 231, so a wrong sample tells where it came
    // from.
    std::vector<float> f;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            for (int b = 0; b < bands; ++b) f.push_back(100.0f * r + 10.0f * c + b);
    return f;
}

}  // namespace

TEST(AddResidualGrid, SamplesTheFrameAtTheCartesianProduct) {
    const std::vector<float> f = frame_values(2);
    // unsorted and repeated indices
    const int64_t rows[] = {2, 0, 2};
    const int64_t cols[] = {3, 1};
    // The output starts at 1 and not 0, which tells adding from overwriting. Its layout is (row
    // position * 2 + column position) * 2 + band.
    std::vector<float> v(3 * 2 * 2, 1.0f);
    // This is band 1 of row position 1, column position 0. It must stay NaN while its neighbour
    // v[4] is still corrected.
    v[5] = std::numeric_limits<float>::quiet_NaN();
    add_residual_grid(v.data(), 3, 2, 2, {f.data(), 3, 4, 2}, rows, cols);
    EXPECT_FLOAT_EQ(v[0], 1 + 230.0f);
    EXPECT_FLOAT_EQ(v[1], 1 + 231.0f);
    EXPECT_FLOAT_EQ(v[2], 1 + 210.0f);
    EXPECT_FLOAT_EQ(v[4], 1 + 30.0f);
    EXPECT_TRUE(std::isnan(v[5]));
    // Position (2, 1) repeats frame row 2, so it gets the same 210 as v[2].
    EXPECT_FLOAT_EQ(v[10], 1 + 210.0f);
}

TEST(AddResidualGrid, OneBandFrameCorrectsEveryBand) {
    const std::vector<float> f = frame_values(1);
    const int64_t rows[] = {1};
    const int64_t cols[] = {2};
    std::vector<float> v(3, 0.0f);
    add_residual_grid(v.data(), 1, 1, 3, {f.data(), 3, 4, 1}, rows, cols);
    EXPECT_EQ(v, (std::vector<float>{120.0f, 120.0f, 120.0f}));
}

TEST(AddResidualGrid, RefusesWhatDoesNotFitAndChangesNothing) {
    const std::vector<float> f = frame_values(2);
    const int64_t ok[] = {0};
    struct Case {
        int64_t row, col, frame_bands;
        bool out_of_range;
    };
    // The frame is 3 x 4, so row 3, column -1 and column 4 fall outside. Three frame bands match
    // neither the 2 output bands nor the single band that serves all.
    for (const Case& c : {Case{3, 0, 2, true}, Case{0, -1, 2, true}, Case{0, 4, 2, true},
                          Case{0, 0, 3, false}}) {
        // The call covers only two of the three values; the third would show a write past the end.
        std::vector<float> v(3, 7.0f);
        const int64_t rows[] = {c.row};
        const int64_t cols[] = {c.col};
        const ResidualFrame frame{f.data(), 3, 4, c.frame_bands};
        if (c.out_of_range) {
            EXPECT_THROW(add_residual_grid(v.data(), 1, 1, 2, frame, rows, cols),
                         std::out_of_range);
        } else {
            // The indices are valid here, so the band count alone causes the refusal.
            EXPECT_THROW(add_residual_grid(v.data(), 1, 1, 2, frame, ok, ok),
                         std::invalid_argument);
        }
        EXPECT_EQ(v, (std::vector<float>(3, 7.0f)));
    }
}

TEST(CorrectGrid, BlanksMaskedCellsAndCorrectsTheOthers) {
    const std::vector<float> f = frame_values(2);
    const int64_t rows[] = {2, 0};
    const int64_t cols[] = {3, 1, 1};
    // One flag per cell: cells 1 and 3 are masked, which blanks both bands at 2, 3 and 6, 7.
    const uint8_t nodata[] = {0, 1, 0, 1, 0, 0};
    std::vector<float> v(2 * 3 * 2, 1.0f);
    // Without a frame the call only blanks, and the unmasked cells keep their 1.
    correct_grid(v.data(), 2, 3, 2, nodata, nullptr, rows, cols);
    EXPECT_FLOAT_EQ(v[0], 1.0f);
    EXPECT_TRUE(std::isnan(v[2]) && std::isnan(v[3]) && std::isnan(v[6]) && std::isnan(v[7]));
    std::vector<float> w(2 * 3 * 2, 1.0f);
    const ResidualFrame frame{f.data(), 3, 4, 2};
    correct_grid(w.data(), 2, 3, 2, nodata, &frame, rows, cols);
    EXPECT_FLOAT_EQ(w[0], 1 + 230.0f);
    EXPECT_FLOAT_EQ(w[1], 1 + 231.0f);
    EXPECT_TRUE(std::isnan(w[2]) && std::isnan(w[3]));
    EXPECT_FLOAT_EQ(w[4], 1 + 210.0f);
    EXPECT_TRUE(std::isnan(w[6]) && std::isnan(w[7]));
    // Cell 4 is row position 1 and column position 1, that is frame row 0 and column 1: 10 in band
    // 0.
    EXPECT_FLOAT_EQ(w[8], 1 + 10.0f);
    EXPECT_FLOAT_EQ(w[11], 1 + 11.0f);
}

TEST(CorrectGrid, ARefusedFrameChangesNothing) {
    const std::vector<float> f = frame_values(1);
    const int64_t rows[] = {3};
    const int64_t cols[] = {0};
    const uint8_t nodata[] = {1};
    std::vector<float> v(2, 1.0f);
    const ResidualFrame frame{f.data(), 3, 4, 1};
    // The only cell is masked and its row is out of range. Blanking before checking would leave
    // NaN behind.
    EXPECT_THROW(correct_grid(v.data(), 1, 1, 2, nodata, &frame, rows, cols), std::out_of_range);
    EXPECT_EQ(v, std::vector<float>(2, 1.0f));
    // Row 3 is accepted this time, as there is no frame to index.
    correct_grid(v.data(), 1, 1, 2, nullptr, nullptr, rows, cols);  // nothing to do
    EXPECT_EQ(v, std::vector<float>(2, 1.0f));
}
