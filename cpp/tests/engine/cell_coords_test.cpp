/*
 * Pins down how grid cells become normalised coordinates in each of the four modes. A norm is
 * built once from the mode, grid size and geotransform, and cell_coords then fills any window of
 * that grid from it. Most tests go through a helper that evaluates the full grid, and compare the
 * result with hand-computed values, with the training pool's samples or with a smaller window. The
 * last test covers the arguments that are refused.
 */
#include "klvr/engine/cell_coords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "klvr/engine/training_pool.h"

namespace klvr::engine {
namespace {

std::vector<float> grid(const CellNorm& n) {
    // Cells are stored row by row with their coordinates side by side, so coordinate k of cell (r,
    // c) is at (r * width + c) * dim + k.
    std::vector<float> out(static_cast<size_t>(n.height * n.width * cell_coord_dim(n.mode)));
    cell_coords(n, 0, 0, n.height, n.width, out.data());
    return out;
}

// A 1-degree grid whose top-left corner is at (lon0, lat0), north up.
GridGeo degrees(double lon0, double lat0, double step = 1.0) { return {step, lon0, -step, lat0}; }

TEST(CellCoords, PixelModeIsTheCellCentre) {
    const auto c = grid(make_cell_norm(NormMode::kPixel, 2, 4, {}));
    // x is (column + 0.5) / 4 and y is (row + 0.5) / 2, so column 1 of row 0 gives 0.375, 0.25.
    // These fractions are exact in binary, which allows comparison by equality.
    const std::vector<float> want = {0.125f, 0.25f, 0.375f, 0.25f, 0.625f, 0.25f, 0.875f, 0.25f,
                                     0.125f, 0.75f, 0.375f, 0.75f, 0.625f, 0.75f, 0.875f, 0.75f};
    EXPECT_EQ(c, want);
}

TEST(CellCoords, TrainingPoolAndWindowsFollowThePixelRule) {
    // 2 frames of 5 x 7 cells: every pool sample sits where the shared rule puts its cell.
    const int64_t h = 5, w = 7;
    const auto want = grid(make_cell_norm(NormMode::kPixel, h, w, {}));
    std::vector<uint32_t> idx(static_cast<size_t>(2 * h * w));
    // The indices run through frame 0 and then frame 1, 35 cells each. Sample 36 is therefore cell
    // 1 of the second frame and must have the same x and y as sample 1.
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<uint32_t>(i);
    std::vector<uint32_t> words(idx.size(), 0);
    const float times[] = {0.0f, 1.0f};
    const IndexedPool pool = make_indexed_pool(idx.data(), idx.size(), words.data(), words.size(),
                                               false, times, 2, h * w, w, 1);
    for (size_t i = 0; i < idx.size(); ++i) {
        float c[3], t[1];
        pool.sample(i, 1, c, t);
        const size_t cell = i % static_cast<size_t>(h * w);
        // Compared exactly: the pool and cell_coords have to round alike, not merely agree
        // closely.
        EXPECT_EQ(c[0], want[2 * cell]) << i;
        EXPECT_EQ(c[1], want[2 * cell + 1]) << i;
    }
}

TEST(CellCoords, WindowsAreSlicesOfTheGrid) {
    for (NormMode mode : {NormMode::kSphere, NormMode::kSphereLocal, NormMode::kPlane, NormMode::kPixel}) {
        const CellNorm n = make_cell_norm(mode, 6, 5, degrees(10.0, 50.0, 0.25));
        const auto full = grid(n);
        const int dim = cell_coord_dim(mode);
        std::vector<float> win(static_cast<size_t>(3 * 2 * dim));
        cell_coords(n, 2, 1, 3, 2, win.data());
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 2; ++j) {
                for (int k = 0; k < dim; ++k) {
                    // The window starts at row 2, column 1 of a grid 5 cells wide. With dim 3, i =
                    // 1, j = 1 and k = 0, window item 9 must equal grid item (3 * 5 + 2) * 3 = 51.
                    EXPECT_EQ(win[static_cast<size_t>((i * 2 + j) * dim + k)],
                              full[static_cast<size_t>(((2 + i) * 5 + 1 + j) * dim + k)])
                        << static_cast<int>(mode);
                }
            }
        }
    }
}

TEST(CellCoords, PlaneModeStretchesCellCentresOverTheUnitSquare) {
    // 3 rows x 4 columns of 30 m cells, north up: the first row is the top (y near 1).
    const CellNorm n = make_cell_norm(NormMode::kPlane, 3, 4, {30.0, 500000.0, -30.0, 4000000.0});
    // The params are the smallest x centre, the x span, the smallest y centre and the y span. Four
    // columns put the centres 3 * 30 = 90 apart end to end, and the lowest row centre is 2.5 * 30
    // = 75 below the top edge.
    EXPECT_DOUBLE_EQ(n.params[0], 500015.0);
    EXPECT_DOUBLE_EQ(n.params[1], 90.0 + 1e-6);
    EXPECT_DOUBLE_EQ(n.params[2], 4000000.0 - 75.0);
    EXPECT_DOUBLE_EQ(n.params[3], 60.0 + 1e-6);
    const auto c = grid(n);
    EXPECT_EQ(c[0], 0.0f);
    // The epsilon in the span keeps the far edge a little under 1 in double, so the expected value
    // is built from the same quotient.
    EXPECT_EQ(c[1], static_cast<float>(60.0 / (60.0 + 1e-6)));
    EXPECT_EQ(c[2 * 3], static_cast<float>(90.0 / (90.0 + 1e-6)));
    EXPECT_EQ(c[2 * 11 + 1], 0.0f);
    EXPECT_FLOAT_EQ(c[2 * 5], 1.0f / 3);  // row 1, column 1
    EXPECT_FLOAT_EQ(c[2 * 5 + 1], 0.5f);
    // One column: the span is the epsilon alone and every x is 0.
    const auto one = grid(make_cell_norm(NormMode::kPlane, 2, 1, {30.0, 0.0, -30.0, 0.0}));
    EXPECT_EQ(one[0], 0.0f);
    EXPECT_EQ(one[2], 0.0f);
}

TEST(CellCoords, SphereModesPlaceCellsOnTheUnitSphere) {
    // Cells centred on (lon 0, lat 0) and (lon 90, lat 0).
    const auto a = grid(make_cell_norm(NormMode::kSphere, 1, 1, degrees(-0.5, 0.5)));
    // The point (1, 0, 0) is stored as (v + 1) / 2 per axis, which gives 1, 0.5, 0.5.
    EXPECT_NEAR(a[0], 1.0f, 1e-7);
    EXPECT_NEAR(a[1], 0.5f, 1e-7);
    EXPECT_NEAR(a[2], 0.5f, 1e-7);
    const auto b = grid(make_cell_norm(NormMode::kSphere, 1, 1, degrees(89.5, 0.5)));
    EXPECT_NEAR(b[0], 0.5f, 1e-7);
    EXPECT_NEAR(b[1], 1.0f, 1e-7);
    EXPECT_NEAR(b[2], 0.5f, 1e-7);
}

TEST(CellCoords, LocalSphereSpansTheGridsOwnExtent) {
    const CellNorm n = make_cell_norm(NormMode::kSphereLocal, 7, 9, degrees(100.0, 40.0, 2.0));
    const auto c = grid(n);
    for (int k = 0; k < 3; ++k) {
        // Both start outside the 0 to 1 range, on the wrong side, so the first value read replaces
        // them.
        float lo = 2.0f, hi = -1.0f;
        for (size_t i = static_cast<size_t>(k); i < c.size(); i += 3) lo = std::min(lo, c[i]), hi = std::max(hi, c[i]);
        EXPECT_EQ(lo, 0.0f) << k;
        // Each axis has an origin and a span in params, so the spans sit at the odd positions 1, 3
        // and 5. The span already includes the 1e-6, hence the subtraction for the largest value.
        const double span = n.params[static_cast<size_t>(2 * k + 1)];
        EXPECT_FLOAT_EQ(hi, static_cast<float>((span - 1e-6) / span)) << k;
    }
    // A single cell has no extent, and the epsilon alone keeps the division from being 0 / 0.
    const CellNorm one = make_cell_norm(NormMode::kSphereLocal, 1, 1, degrees(10.0, 10.0));
    EXPECT_EQ(grid(one), std::vector<float>(3, 0.0f));
    for (int k = 1; k < 6; k += 2) EXPECT_DOUBLE_EQ(one.params[static_cast<size_t>(k)], 1e-6);
}

TEST(CellCoords, RefusesWhatItCannotPlace) {
    // Returns the text of the std::invalid_argument that f throws. Without a throw it returns "no
    // error", which contains none of the fragments searched for below, so the check fails. Other
    // exception types pass through and fail the test.
    const auto message = [](auto&& f) {
        try {
            f();
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_NE(message([] { norm_mode_from_int(4); }).find("norm_mode"), std::string::npos);
    EXPECT_NE(message([] { norm_mode_from_int(-1); }).find("got -1"), std::string::npos);
    EXPECT_NE(message([] { make_cell_norm(NormMode::kPixel, 0, 3, {}); }).find("0 x 3"), std::string::npos);
    EXPECT_NE(message([] { make_cell_norm(NormMode::kPlane, 2, 2, {NAN, 0.0, -1.0, 0.0}); }).find("item 0"),
              std::string::npos);
    // The pixel mode reads no geotransform.
    EXPECT_NO_THROW(make_cell_norm(NormMode::kPixel, 2, 2, {NAN, NAN, NAN, NAN}));
    CellNorm bad = make_cell_norm(NormMode::kPlane, 2, 2, {});
    // The span is spoiled after construction, so it is cell_coords itself that has to notice it.
    bad.params[1] = 0.0;
    float out[8];
    EXPECT_NE(message([&] { cell_coords(bad, 0, 0, 2, 2, out); }).find("span"), std::string::npos);
    const CellNorm ok = make_cell_norm(NormMode::kPixel, 2, 2, {});
    EXPECT_NE(message([&] { cell_coords(ok, 0, 0, -1, 2, out); }).find("non-negative"), std::string::npos);
}

}  // namespace
}  // namespace klvr::engine
