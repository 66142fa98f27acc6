/*
 * The tests place map points on raster pixels and distribute them over a grid of chunks whose
 * extents overlap by halos. map_points_to_pixels gives a row and column per point, or -1 in both,
 * and PointRouter lists for each box (one grid cell) the points its extent holds, with local
 * positions and a blending weight from halo_ramp. Slow reference versions here compute the same
 * entries by plain scans, and the comparisons are exact, weights included. A router is used in two
 * steps: starts() tells how many entries there are, then fill() writes them once into arrays of
 * that size.
 */
#include "klvr/codec/point_route.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

using namespace klvr::codec;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The rule by floor, apart from the router's truncation of positions inside.
void reference_pixel(double x, double y, const MapToPixel& t, int64_t& r, int64_t& c) {
    // The forward transform is x = c + a * col + b * row and y = f + d * col + e * row, so the
    // offsets c and f come off first.
    const double dx = x - t.c, dy = y - t.f;
    double col, row;
    // Without rotation each axis depends on one coordinate and a plain division is enough;
    // otherwise the 2 x 2 system is solved through its determinant.
    if (t.b == 0 && t.d == 0) {
        col = dx / t.a;
        row = dy / t.e;
    } else {
        col = (t.e * dx - t.b * dy) / t.det;
        row = (t.a * dy - t.d * dx) / t.det;
    }
    // Floor must come before the range test: a position of -0.5 becomes -1 and is outside, while
    // truncation would move it to pixel 0.
    row = std::floor(row);
    col = std::floor(col);
    // Comparisons with NaN are false, so a NaN position counts as outside without a test of its
    // own.
    const bool inside = row >= 0 && row < static_cast<double>(t.height) && col >= 0 &&
                        col < static_cast<double>(t.width);
    // The cast happens only inside the raster, because converting NaN or an infinity to an integer
    // is undefined.
    r = inside ? static_cast<int64_t>(row) : -1;
    c = inside ? static_cast<int64_t>(col) : -1;
}

// Pixels of 2 x 2 map units with the corner at (100, 50). The determinant a * e - b * d is passed
// in ready made: 2 * -2 = -4.
MapToPixel north_up(int64_t h, int64_t w) { return {100.0, 2.0, 0.0, 50.0, 0.0, -2.0, -4.0, h, w}; }

// Per-point boxes by brute force: (box, point, local row, local col) in box-major order.
struct Entry {
    int64_t box, point, lr, lc;
};

// Extents are half-open and may overlap, so one point can appear in several boxes. With the spans
// of the first router test, pixel (8, 9) lies in two row extents and two column extents, which
// makes four entries.
std::vector<Entry> brute(const std::vector<int64_t>& rows, const std::vector<int64_t>& cols,
                         const std::vector<AxisSpan>& rs, const std::vector<AxisSpan>& cs) {
    std::vector<Entry> out;
    for (size_t iy = 0; iy < rs.size(); ++iy) {
        for (size_t ix = 0; ix < cs.size(); ++ix) {
            for (size_t p = 0; p < rows.size(); ++p) {
                if (rows[p] >= rs[iy].e0 && rows[p] < rs[iy].e1 && cols[p] >= cs[ix].e0 &&
                    cols[p] < cs[ix].e1) {
                    // Boxes are numbered row span first, and local positions count from the start
                    // of the extent, halo included, not from the core.
                    out.push_back({static_cast<int64_t>(iy * cs.size() + ix),
                                   static_cast<int64_t>(p), rows[p] - rs[iy].e0,
                                   cols[p] - cs[ix].e0});
                }
            }
        }
    }
    return out;
}

}  // namespace

TEST(MapPointsToPixels, FloorsInsideAndMarksTheRestMinusOne) {
    const MapToPixel t = north_up(10, 8);
    // x = 100 + 2 col, y = 50 - 2 row
    const std::vector<double> xy = {
        101.0, 49.0,      // (0.5, 0.5) -> (0, 0)
        100.0, 50.0,      // the corner (0, 0)
        115.999, 30.001,  // just inside the last pixel (9, 7)
        116.0, 40.0,      // column 8: outside
        110.0, 30.0,      // row 10: outside
        99.999, 40.0,     // column just below 0
        kNaN, 40.0, 110.0, kNaN, kInf, 40.0, -kInf, 40.0,
    };
    const int64_t n = static_cast<int64_t>(xy.size() / 2);
    std::vector<int64_t> rows(n), cols(n);
    map_points_to_pixels(xy.data(), n, t, rows.data(), cols.data());
    // Failing on one axis is enough to mark both. The fourth point has a valid row, 5, but column
    // 8, and still gets -1 for its row.
    const std::vector<int64_t> want_r = {0, 0, 9, -1, -1, -1, -1, -1, -1, -1};
    const std::vector<int64_t> want_c = {0, 0, 7, -1, -1, -1, -1, -1, -1, -1};
    EXPECT_EQ(rows, want_r);
    EXPECT_EQ(cols, want_c);
}

TEST(MapPointsToPixels, EqualsTheFloorRuleOnRotatedAndManyPoints) {
    // a rotated transform; enough points for the parallel split
    const double a = 21.0, b = -9.5, d = 7.25, e = -28.0;
    const MapToPixel t{500000.0, a, b, 4000000.0, d, e, a * e - b * d, 300, 200};
    std::mt19937 g(3);
    // Positions from -20 to 320 on a raster of 300 rows and 200 columns go past all four edges.
    std::uniform_real_distribution<double> u(-20, 320);
    const int64_t n = 50000;
    std::vector<double> xy(2 * n);
    for (int64_t i = 0; i < n; ++i) {
        // whole pixel positions now and then: edges
        double col = u(g), row = u(g);
        // Random positions almost never hit a pixel edge, so every seventh point is put on one,
        // where rounding in the inverse decides between two pixels.
        if (i % 7 == 0) col = std::round(col), row = std::round(row);
        xy[2 * i] = t.c + a * col + b * row;
        xy[2 * i + 1] = t.f + d * col + e * row;
    }
    std::vector<int64_t> rows(n), cols(n);
    map_points_to_pixels(xy.data(), n, t, rows.data(), cols.data());
    for (int64_t i = 0; i < n; ++i) {
        int64_t r, c;
        reference_pixel(xy[2 * i], xy[2 * i + 1], t, r, c);
        ASSERT_EQ(rows[i], r) << "point " << i;
        ASSERT_EQ(cols[i], c) << "point " << i;
    }
}

// The arguments are the index in the extent, the halo before the core, the halo after it and the
// size. The weight is (i + 1) / (before + 1) on the rising side and (size - i) / (after + 1) on
// the falling side.
TEST(HaloRamp, RisesAcrossEachHaloAndIsOneInTheCore) {
    // extent of 8 with halos of 2 on both sides: 1/3, 2/3, 1, 1, 1, 1, 2/3, 1/3
    const float want[] = {1.0f / 3, 2.0f / 3, 1, 1, 1, 1, 2.0f / 3, 1.0f / 3};
    for (int64_t i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(halo_ramp(i, 2, 2, 8), want[i]) << i;
    // float32 division where float32 holds the terms
    EXPECT_EQ(halo_ramp(0, 2, 2, 8), (0.0f + 1.0f) / 3.0f);
    EXPECT_EQ(halo_ramp(7, 2, 2, 8), (8.0f - 7.0f) / 3.0f);
    // Without halos there is no ramp, and even the first and last index weigh 1.
    for (int64_t i = 0; i < 5; ++i) EXPECT_EQ(halo_ramp(i, 0, 0, 5), 1.0f);
    // Only the far side has a halo here: the last index is one step from the end, so it gets 1/4.
    EXPECT_EQ(halo_ramp(4, 0, 3, 5), (5.0f - 4.0f) / 4.0f);
}

TEST(HaloWeights, TheRampOfEachGlobalIndexAndZeroOutsideTheExtent) {
    // extent [10, 18) with core [12, 16): global indices before, across and after it
    const AxisSpan span{10, 18, 12, 16};
    // 18 is the end of the extent and already outside, as extents are half-open. The indices need
    // no order and may be negative.
    const std::vector<int64_t> idx = {9, 10, 11, 12, 15, 16, 17, 18, -5};
    std::vector<float> w(idx.size());
    halo_weights(idx.data(), idx.size(), span, w.data());
    for (size_t i = 0; i < idx.size(); ++i) {
        const bool inside = idx[i] >= 10 && idx[i] < 18;
        EXPECT_EQ(w[i], inside ? halo_ramp(idx[i] - 10, 2, 2, 8) : 0.0f) << idx[i];
    }
    // The core would begin at 9, before its extent at 10. The next call has an extent that begins
    // below 0.
    EXPECT_THROW(halo_weights(idx.data(), 1, AxisSpan{10, 18, 9, 16}, w.data()),
                 std::invalid_argument);
    EXPECT_THROW(halo_weights(idx.data(), 1, AxisSpan{-1, 18, 12, 16}, w.data()),
                 std::invalid_argument);
}

TEST(PointRouter, SharesEqualTheBruteForceInBothLookups) {
    // a 3 x 2 grid of chunks with halos of 3 rows and 2 columns, over 30 x 20 pixels
    const std::vector<AxisSpan> rs = {{0, 13, 0, 10}, {7, 23, 10, 20}, {17, 30, 20, 30}};
    const std::vector<AxisSpan> cs = {{0, 12, 0, 10}, {8, 20, 10, 20}};
    const MapToPixel t = north_up(30, 20);
    std::mt19937 g(5);
    // In pixels this is columns -2 to 22 and rows -2 to 32, so some points miss the raster on
    // every side.
    std::uniform_real_distribution<double> ux(96.0, 144.0), uy(-14.0, 54.0);
    const int64_t n = 9000;  // a table per axis and the parallel split
    std::vector<double> xy(2 * n);
    for (int64_t i = 0; i < n; ++i) xy[2 * i] = ux(g), xy[2 * i + 1] = uy(g);
    std::vector<int64_t> rows(n), cols(n);
    map_points_to_pixels(xy.data(), n, t, rows.data(), cols.data());
    const std::vector<Entry> want = brute(rows, cols, rs, cs);

    PointRouter router(xy.data(), n, t, rs, cs);
    const std::vector<int64_t>& starts = router.starts();
    // There are six boxes and one closing entry. Box k owns the entries from starts[k] up to
    // starts[k + 1], and the last value is the total.
    ASSERT_EQ(starts.size(), 7u);
    ASSERT_EQ(starts.back(), static_cast<int64_t>(want.size()));
    std::vector<int64_t> pts(want.size()), lr(want.size()), lc(want.size());
    std::vector<float> w(want.size());
    // The arrays must already have starts().back() elements, because fill receives bare pointers
    // and no sizes.
    router.fill(pts.data(), lr.data(), lc.data(), w.data());
    for (size_t j = 0; j < want.size(); ++j) {
        ASSERT_GE(static_cast<int64_t>(j), starts[want[j].box]);
        ASSERT_LT(static_cast<int64_t>(j), starts[want[j].box + 1]);
        ASSERT_EQ(pts[j], want[j].point) << j;
        ASSERT_EQ(lr[j], want[j].lr) << j;
        ASSERT_EQ(lc[j], want[j].lc) << j;
        // With two column spans, box / 2 is the row span and box % 2 the column span.
        const AxisSpan& ys = rs[want[j].box / 2];
        const AxisSpan& xs = cs[want[j].box % 2];
        const float wy = halo_ramp(lr[j], ys.c0 - ys.e0, ys.e1 - ys.c1, ys.e1 - ys.e0);
        const float wx = halo_ramp(lc[j], xs.c0 - xs.e0, xs.e1 - xs.c1, xs.e1 - xs.e0);
        // The weight is the product of the two axis ramps, compared bit for bit in float32.
        ASSERT_EQ(w[j], wy * wx) << j;
    }
    // one point at a time searches the spans instead: the same entries
    for (int64_t i = 0; i < n; i += 37) {
        PointRouter one(xy.data() + 2 * i, 1, t, rs, cs);
        const int64_t m = one.starts().back();
        std::vector<int64_t> p(m), r(m), c(m);
        std::vector<float> ww(m);
        one.fill(p.data(), r.data(), c.data(), ww.data());
        int64_t k = 0;
        // The reference is ordered by box, so its entries for one point come in the same order as
        // the boxes of a router that holds only this point.
        for (size_t j = 0; j < want.size(); ++j) {
            if (want[j].point != i) continue;
            // Has to stop the test before r[k] is read, since the arrays hold just m entries.
            ASSERT_LT(k, m);
            EXPECT_EQ(r[k], want[j].lr);
            EXPECT_EQ(c[k], want[j].lc);
            EXPECT_EQ(ww[k], w[j]);
            ++k;
        }
        // Also catches surplus entries of the router, which the loop over the reference would not
        // visit.
        EXPECT_EQ(k, m) << "point " << i;
    }
}

TEST(PointRouter, RefusesSpansOutOfOrderOrCoresOutsideTheirExtent) {
    const MapToPixel t = north_up(20, 20);
    const double xy[] = {101.0, 49.0};
    const std::vector<AxisSpan> good = {{0, 12, 0, 10}, {8, 20, 10, 20}};
    const std::vector<AxisSpan> swapped = {{8, 20, 10, 20}, {0, 12, 0, 10}};
    // The core starts at 0, outside its extent, which starts at 2.
    const std::vector<AxisSpan> loose = {{2, 12, 0, 10}};
    EXPECT_NO_THROW(PointRouter(xy, 1, t, good, good));
    EXPECT_THROW(PointRouter(xy, 1, t, swapped, good), std::invalid_argument);
    EXPECT_THROW(PointRouter(xy, 1, t, good, loose), std::invalid_argument);
    EXPECT_THROW(PointRouter(xy, -1, t, good, good), std::invalid_argument);
}

TEST(PointRouter, NoPointsAndPointsOutsideEveryChunk) {
    const MapToPixel t = north_up(20, 20);
    const std::vector<AxisSpan> spans = {{0, 20, 0, 20}};
    // With zero points a null pointer is accepted, and the single box still gets its two starts.
    PointRouter none(nullptr, 0, t, spans, spans);
    EXPECT_EQ(none.starts(), (std::vector<int64_t>{0, 0}));
    // The first point falls on column -50, the second has no position at all; neither yields an
    // entry.
    const double outside[] = {0.0, 0.0, kNaN, 40.0};
    PointRouter out(outside, 2, t, spans, spans);
    EXPECT_EQ(out.starts(), (std::vector<int64_t>{0, 0}));
}

namespace {

// Entries of the boxes `cells` (row span, column span), box-major, each box's points
// ascending: every point's holders found by scanning both axes, then sorted stably by box.
std::vector<Entry> reference(const std::vector<int64_t>& rows, const std::vector<int64_t>& cols,
                             const std::vector<AxisSpan>& rs, const std::vector<AxisSpan>& cs,
                             const std::vector<GridCell>& cells) {
    // Maps a grid cell to its place in the list of cells, with -1 for cells left out. Box numbers
    // count listed cells only.
    std::vector<int64_t> box_of(rs.size() * cs.size(), -1);
    for (size_t k = 0; k < cells.size(); ++k) box_of[cells[k].row * cs.size() + cells[k].col] = k;
    std::vector<Entry> out;
    for (size_t p = 0; p < rows.size(); ++p) {
        // A negative row marks a point outside the raster, and its column is then -1 too.
        if (rows[p] < 0) continue;
        for (size_t iy = 0; iy < rs.size(); ++iy) {
            if (rows[p] < rs[iy].e0 || rows[p] >= rs[iy].e1) continue;
            for (size_t ix = 0; ix < cs.size(); ++ix) {
                const int64_t k = box_of[iy * cs.size() + ix];
                if (k < 0 || cols[p] < cs[ix].e0 || cols[p] >= cs[ix].e1) continue;
                out.push_back({k, static_cast<int64_t>(p), rows[p] - rs[iy].e0,
                               cols[p] - cs[ix].e0});
            }
        }
    }
    // Entries were added in point order, and the stable sort keeps that order within each box, as
    // the router must deliver it.
    std::stable_sort(out.begin(), out.end(),
                     [](const Entry& a, const Entry& b) { return a.box < b.box; });
    return out;
}

// n equal spans of an axis of `extent` indices, each core widened by `halo`.
std::vector<AxisSpan> even_spans(int64_t extent, int64_t n, int64_t halo) {
    std::vector<AxisSpan> out;
    for (int64_t i = 0; i < n; ++i) {
        // The end of one core is computed like the start of the next, so cores meet without gap or
        // overlap even when the division is uneven: 900 indices in 200 spans start 0, 4, 9, 13.
        const int64_t c0 = extent * i / n, c1 = extent * (i + 1) / n;
        // Halos are cut at the ends of the axis, so the first span has none before its core and
        // the last none after it.
        out.push_back({std::max<int64_t>(c0 - halo, 0), std::min(c1 + halo, extent), c0, c1});
    }
    return out;
}

// Lists the cells by row, then column, the same order in which boxes are numbered when no cells
// are given.
std::vector<GridCell> every_cell(size_t n_rows, size_t n_cols) {
    std::vector<GridCell> out;
    for (size_t i = 0; i < n_rows; ++i) {
        for (size_t j = 0; j < n_cols; ++j) {
            out.push_back({static_cast<int64_t>(i), static_cast<int64_t>(j)});
        }
    }
    return out;
}

struct Routed {
    std::vector<int64_t> starts, points, lr, lc;
    std::vector<float> w;
};

// The router is taken by value because fill uses it up: a second fill throws.
Routed route(PointRouter router) {
    Routed r;
    r.starts = router.starts();
    const auto m = static_cast<size_t>(r.starts.back());
    r.points.resize(m), r.lr.resize(m), r.lc.resize(m), r.w.resize(m);
    router.fill(r.points.data(), r.lr.data(), r.lc.data(), r.w.data());
    return r;
}

void expect_reference(const Routed& got, const std::vector<Entry>& want,
                      const std::vector<AxisSpan>& rs, const std::vector<AxisSpan>& cs,
                      const std::vector<GridCell>& cells) {
    // Checked first, as the loop below indexes starts by box number.
    ASSERT_EQ(got.starts.size(), cells.size() + 1);
    ASSERT_EQ(got.starts.back(), static_cast<int64_t>(want.size()));
    for (size_t j = 0; j < want.size(); ++j) {
        ASSERT_GE(static_cast<int64_t>(j), got.starts[want[j].box]) << j;
        ASSERT_LT(static_cast<int64_t>(j), got.starts[want[j].box + 1]) << j;
        ASSERT_EQ(got.points[j], want[j].point) << j;
        ASSERT_EQ(got.lr[j], want[j].lr) << j;
        ASSERT_EQ(got.lc[j], want[j].lc) << j;
        // The spans are looked up through the cell, because a box number no longer equals row *
        // columns + column once cells are left out.
        const AxisSpan& ys = rs[cells[want[j].box].row];
        const AxisSpan& xs = cs[cells[want[j].box].col];
        ASSERT_EQ(got.w[j],
                  halo_ramp(got.lr[j], ys.c0 - ys.e0, ys.e1 - ys.c1, ys.e1 - ys.e0) *
                      halo_ramp(got.lc[j], xs.c0 - xs.e0, xs.e1 - xs.c1, xs.e1 - xs.e0))
            << j;
    }
}

// n map points uniform over [x0, x1) x [y0, y1) and their pixels under t.
struct Scatter {
    // Coordinates are interleaved as x, y, so the array has two values per point.
    std::vector<double> xy;
    std::vector<int64_t> rows, cols;
};

Scatter scatter(int64_t n, const MapToPixel& t, double x0, double x1, double y0, double y1,
                unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> ux(x0, x1), uy(y0, y1);
    Scatter s{std::vector<double>(2 * n), std::vector<int64_t>(n), std::vector<int64_t>(n)};
    for (int64_t i = 0; i < n; ++i) s.xy[2 * i] = ux(g), s.xy[2 * i + 1] = uy(g);
    // The reference starts from these pixels, so it checks the routing only; the mapping has its
    // own tests above.
    map_points_to_pixels(s.xy.data(), n, t, s.rows.data(), s.cols.data());
    return s;
}

}  // namespace

// Walks every halo width from 1 to 300 from both ends. The index halo + 39 - i is the mirror of i
// in an extent of halo + 40, so both sides must give the same quotient.
TEST(HaloRamp, EqualsTheFloat32QuotientWhereFloat32HoldsTheIndices) {
    for (int64_t halo = 1; halo <= 300; ++halo) {
        for (int64_t i = 0; i < halo; ++i) {
            const auto q = static_cast<float>(i + 1) / static_cast<float>(halo + 1);
            ASSERT_EQ(halo_ramp(i, halo, 0, halo + 40), q) << i << " of " << halo;
            ASSERT_EQ(halo_ramp(halo + 39 - i, 0, halo, halo + 40), q) << i << " of " << halo;
        }
    }
    // Just below 2^24 every index is still exact in float32, and the last one gives 1 / (6 + 1).
    const int64_t big = (int64_t{1} << 24) - 8;
    EXPECT_EQ(halo_ramp(big - 1, 0, 6, big), 1.0f / 7.0f);
}

TEST(HaloRamp, IsExactOnExtentsFloat32CannotCount) {
    // the last indices of extents of 2**24 + 4 and more: float32 rounds them onto the size
    for (const int64_t size : {(int64_t{1} << 24) + 4, (int64_t{1} << 24) + 5,
                               (int64_t{1} << 40) + 3}) {
        // For 2^24 + 4 the last index, 2^24 + 3, would round to 2^24 + 4 in float32. Size minus
        // index would then be 0 and the weight 0 instead of 1/2, so the difference must be taken
        // in integers.
        EXPECT_EQ(halo_ramp(size - 1, 0, 1, size), 0.5f) << size;
        EXPECT_EQ(halo_ramp(size - 1, 2, 3, size), 0.25f) << size;
        EXPECT_EQ(halo_ramp(size - 2, 2, 3, size), 0.5f) << size;
        // This is the last core index: its distance to the end is 4 and the divisor is 3 + 1, so
        // the ramp arrives at exactly 1.
        EXPECT_EQ(halo_ramp(size - 4, 2, 3, size), 1.0f) << size;
        EXPECT_EQ(halo_ramp(0, 1, 1, size), 0.5f) << size;
    }
    // a halo float32 cannot count: (2**24 + 2) / (2**25 + 4) is 1/2
    const int64_t halo = (int64_t{1} << 25) + 3;
    EXPECT_EQ(halo_ramp((int64_t{1} << 24) + 1, halo, 0, halo + 10), 0.5f);
}

TEST(PointRouter, ManyBoxesEqualTheReference) {
    // boxes outnumbering the points per block: fewer, longer blocks, and the counts by box
    // in parallel
    const int64_t side = 900;
    // Makes 40000 boxes for 100000 points, with different halos per axis so that swapped axes
    // would show.
    const std::vector<AxisSpan> rs = even_spans(side, 200, 2), cs = even_spans(side, 200, 1);
    const MapToPixel t = north_up(side, side);
    const int64_t n = 100000;
    const Scatter p = scatter(n, t, 95.0, 105.0 + 2 * side, 45.0 - 2 * side, 55.0, 11);
    const std::vector<GridCell> cells = every_cell(rs.size(), cs.size());
    const std::vector<Entry> want = reference(p.rows, p.cols, rs, cs, cells);
    // Leaving out the cells and listing all of them must give the same result.
    expect_reference(route(PointRouter(p.xy.data(), n, t, rs, cs)), want, rs, cs, cells);
    expect_reference(route(PointRouter(p.xy.data(), n, t, rs, cs, cells)), want, rs, cs, cells);
}

TEST(PointRouter, CellsWithoutAChunkTakeNoPoints) {
    // a 4 x 3 grid over 40 x 30 pixels with halos; cells left out: one, a whole row span, a
    // whole column span, all but one, none at all
    const std::vector<AxisSpan> rs = even_spans(40, 4, 2), cs = even_spans(30, 3, 3);
    const MapToPixel t = north_up(40, 30);
    const int64_t n = 9000;
    const Scatter p = scatter(n, t, 96.0, 164.0, -34.0, 54.0, 17);
    const std::vector<GridCell> all = every_cell(4, 3);
    // Filters the full list without reordering it, which matters because the router refuses cells
    // out of order.
    auto without = [&](auto drop) {
        std::vector<GridCell> out;
        for (const GridCell& g : all) {
            if (!drop(g)) out.push_back(g);
        }
        return out;
    };
    const std::vector<std::vector<GridCell>> cases = {
        without([](const GridCell& g) { return g.row == 1 && g.col == 2; }),
        without([](const GridCell& g) { return g.row == 2; }),
        without([](const GridCell& g) { return g.col == 0; }),
        {{3, 1}},
        {},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE("case " + std::to_string(c));
        const std::vector<Entry> want = reference(p.rows, p.cols, rs, cs, cases[c]);
        // In the last case both sides are empty and starts holds a single 0. In the others, points
        // in a dropped cell may still appear through the halo of a neighbour.
        expect_reference(route(PointRouter(p.xy.data(), n, t, rs, cs, cases[c])), want, rs, cs,
                         cases[c]);
    }
}

TEST(PointRouter, SpansThatLeaveOutPartsOfTheAxis) {
    // the spans of present chunks only: rows [10, 20) and columns [0, 8) have no span, and
    // no span at all routes nothing
    const std::vector<AxisSpan> rs = {{0, 11, 0, 10}, {19, 30, 20, 30}};
    const std::vector<AxisSpan> cs = {{8, 21, 10, 20}};
    const MapToPixel t = north_up(30, 20);
    const int64_t n = 5000;
    const Scatter p = scatter(n, t, 96.0, 144.0, -14.0, 54.0, 23);
    const std::vector<GridCell> cells = every_cell(2, 1);
    const std::vector<Entry> want = reference(p.rows, p.cols, rs, cs, cells);
    // Guards against a comparison of two empty lists, which would pass without testing anything.
    ASSERT_FALSE(want.empty());
    expect_reference(route(PointRouter(p.xy.data(), n, t, rs, cs)), want, rs, cs, cells);
    // Without spans on either axis, or on one of them, there are no boxes, and starts shrinks to
    // its closing 0.
    EXPECT_EQ(route(PointRouter(p.xy.data(), n, t, {}, {})).starts, (std::vector<int64_t>{0}));
    EXPECT_EQ(route(PointRouter(p.xy.data(), n, t, rs, {})).starts, (std::vector<int64_t>{0}));
}

TEST(PointRouter, RefusesCellsOffTheGridOrOutOfOrderAndASecondFill) {
    const MapToPixel t = north_up(20, 20);
    const double xy[] = {101.0, 49.0};
    const std::vector<AxisSpan> spans = {{0, 12, 0, 10}, {8, 20, 10, 20}};
    // In turn: a column and a row past the two spans, a negative row, columns descending, rows
    // descending, and a repeated cell. Cells must strictly ascend by row, then column.
    for (const std::vector<GridCell>& bad : std::vector<std::vector<GridCell>>{
             {{0, 2}}, {{2, 0}}, {{-1, 0}}, {{0, 1}, {0, 0}}, {{1, 0}, {0, 1}}, {{0, 0}, {0, 0}}}) {
        EXPECT_THROW(PointRouter(xy, 1, t, spans, spans, bad), std::invalid_argument);
    }
    PointRouter router(xy, 1, t, spans, spans, {{0, 0}, {1, 1}});
    // The point lies on pixel (0, 0), which only the first cell holds, so the second box is
    // present but empty.
    ASSERT_EQ(router.starts(), (std::vector<int64_t>{0, 1, 1}));
    // Single variables are enough as output, since the total is one entry.
    int64_t p, r, c;
    float w;
    router.fill(&p, &r, &c, &w);
    EXPECT_EQ(p, 0);
    // The second call throws a logic_error, so a caller that needs the entries again must keep the
    // filled arrays or build a new router.
    EXPECT_THROW(router.fill(&p, &r, &c, &w), std::logic_error);
}
