#include "klvr/codec/point_route.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

using namespace klvr::codec;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The rule as the dataset layer writes it in NumPy.
void reference_pixel(double x, double y, const MapToPixel& t, int64_t& r, int64_t& c) {
    const double dx = x - t.c, dy = y - t.f;
    double col, row;
    if (t.b == 0 && t.d == 0) {
        col = dx / t.a;
        row = dy / t.e;
    } else {
        col = (t.e * dx - t.b * dy) / t.det;
        row = (t.a * dy - t.d * dx) / t.det;
    }
    row = std::floor(row);
    col = std::floor(col);
    const bool inside = row >= 0 && row < static_cast<double>(t.height) && col >= 0 &&
                        col < static_cast<double>(t.width);
    r = inside ? static_cast<int64_t>(row) : -1;
    c = inside ? static_cast<int64_t>(col) : -1;
}

MapToPixel north_up(int64_t h, int64_t w) { return {100.0, 2.0, 0.0, 50.0, 0.0, -2.0, -4.0, h, w}; }

// Per-point boxes by brute force: (box, point, local row, local col) in box-major order.
struct Entry {
    int64_t box, point, lr, lc;
};

std::vector<Entry> brute(const std::vector<int64_t>& rows, const std::vector<int64_t>& cols,
                         const std::vector<AxisSpan>& rs, const std::vector<AxisSpan>& cs) {
    std::vector<Entry> out;
    for (size_t iy = 0; iy < rs.size(); ++iy) {
        for (size_t ix = 0; ix < cs.size(); ++ix) {
            for (size_t p = 0; p < rows.size(); ++p) {
                if (rows[p] >= rs[iy].e0 && rows[p] < rs[iy].e1 && cols[p] >= cs[ix].e0 &&
                    cols[p] < cs[ix].e1) {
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
    std::uniform_real_distribution<double> u(-20, 320);
    const int64_t n = 50000;
    std::vector<double> xy(2 * n);
    for (int64_t i = 0; i < n; ++i) {
        // whole pixel positions now and then: edges
        double col = u(g), row = u(g);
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

TEST(HaloRamp, RisesAcrossEachHaloAndIsOneInTheCore) {
    // extent of 8 with halos of 2 on both sides: 1/3, 2/3, 1, 1, 1, 1, 2/3, 1/3
    const float want[] = {1.0f / 3, 2.0f / 3, 1, 1, 1, 1, 2.0f / 3, 1.0f / 3};
    for (int64_t i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(halo_ramp(i, 2, 2, 8), want[i]) << i;
    // the float32 operations of the NumPy form
    EXPECT_EQ(halo_ramp(0, 2, 2, 8), (0.0f + 1.0f) / 3.0f);
    EXPECT_EQ(halo_ramp(7, 2, 2, 8), (8.0f - 7.0f) / 3.0f);
    for (int64_t i = 0; i < 5; ++i) EXPECT_EQ(halo_ramp(i, 0, 0, 5), 1.0f);
    EXPECT_EQ(halo_ramp(4, 0, 3, 5), (5.0f - 4.0f) / 4.0f);
}

TEST(PointRouter, SharesEqualTheBruteForceInBothLookups) {
    // a 3 x 2 grid of chunks with halos of 3 rows and 2 columns, over 30 x 20 pixels
    const std::vector<AxisSpan> rs = {{0, 13, 0, 10}, {7, 23, 10, 20}, {17, 30, 20, 30}};
    const std::vector<AxisSpan> cs = {{0, 12, 0, 10}, {8, 20, 10, 20}};
    const MapToPixel t = north_up(30, 20);
    std::mt19937 g(5);
    std::uniform_real_distribution<double> ux(96.0, 144.0), uy(-14.0, 54.0);
    const int64_t n = 9000;  // a table per axis and the parallel split
    std::vector<double> xy(2 * n);
    for (int64_t i = 0; i < n; ++i) xy[2 * i] = ux(g), xy[2 * i + 1] = uy(g);
    std::vector<int64_t> rows(n), cols(n);
    map_points_to_pixels(xy.data(), n, t, rows.data(), cols.data());
    const std::vector<Entry> want = brute(rows, cols, rs, cs);

    PointRouter router(xy.data(), n, t, rs, cs);
    const std::vector<int64_t>& starts = router.starts();
    ASSERT_EQ(starts.size(), 7u);
    ASSERT_EQ(starts.back(), static_cast<int64_t>(want.size()));
    std::vector<int64_t> pts(want.size()), lr(want.size()), lc(want.size());
    std::vector<float> w(want.size());
    router.fill(pts.data(), lr.data(), lc.data(), w.data());
    for (size_t j = 0; j < want.size(); ++j) {
        ASSERT_GE(static_cast<int64_t>(j), starts[want[j].box]);
        ASSERT_LT(static_cast<int64_t>(j), starts[want[j].box + 1]);
        ASSERT_EQ(pts[j], want[j].point) << j;
        ASSERT_EQ(lr[j], want[j].lr) << j;
        ASSERT_EQ(lc[j], want[j].lc) << j;
        const AxisSpan& ys = rs[want[j].box / 2];
        const AxisSpan& xs = cs[want[j].box % 2];
        const float wy = halo_ramp(lr[j], ys.c0 - ys.e0, ys.e1 - ys.c1, ys.e1 - ys.e0);
        const float wx = halo_ramp(lc[j], xs.c0 - xs.e0, xs.e1 - xs.c1, xs.e1 - xs.e0);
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
        for (size_t j = 0; j < want.size(); ++j) {
            if (want[j].point != i) continue;
            ASSERT_LT(k, m);
            EXPECT_EQ(r[k], want[j].lr);
            EXPECT_EQ(c[k], want[j].lc);
            EXPECT_EQ(ww[k], w[j]);
            ++k;
        }
        EXPECT_EQ(k, m) << "point " << i;
    }
}

TEST(PointRouter, RefusesSpansOutOfOrderOrCoresOutsideTheirExtent) {
    const MapToPixel t = north_up(20, 20);
    const double xy[] = {101.0, 49.0};
    const std::vector<AxisSpan> good = {{0, 12, 0, 10}, {8, 20, 10, 20}};
    const std::vector<AxisSpan> swapped = {{8, 20, 10, 20}, {0, 12, 0, 10}};
    const std::vector<AxisSpan> loose = {{2, 12, 0, 10}};
    EXPECT_NO_THROW(PointRouter(xy, 1, t, good, good));
    EXPECT_THROW(PointRouter(xy, 1, t, swapped, good), std::invalid_argument);
    EXPECT_THROW(PointRouter(xy, 1, t, good, loose), std::invalid_argument);
    EXPECT_THROW(PointRouter(xy, -1, t, good, good), std::invalid_argument);
}

TEST(PointRouter, NoPointsAndPointsOutsideEveryChunk) {
    const MapToPixel t = north_up(20, 20);
    const std::vector<AxisSpan> spans = {{0, 20, 0, 20}};
    PointRouter none(nullptr, 0, t, spans, spans);
    EXPECT_EQ(none.starts(), (std::vector<int64_t>{0, 0}));
    const double outside[] = {0.0, 0.0, kNaN, 40.0};
    PointRouter out(outside, 2, t, spans, spans);
    EXPECT_EQ(out.starts(), (std::vector<int64_t>{0, 0}));
}
