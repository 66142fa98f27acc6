#include "klvr/codec/point_route.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace klvr::codec {
namespace {

// Points per routing block: the unit of the parallel split and of the per-box counts.
constexpr int64_t kBlock = 2048;

int64_t n_blocks_of(int64_t n) { return (n + kBlock - 1) / kBlock; }

template <typename Fn>
void for_blocks(int64_t n, Fn&& fn) {
    const int64_t n_blocks = n_blocks_of(n);
    auto block = [&](int64_t b) { fn(b, b * kBlock, std::min(n, (b + 1) * kBlock)); };
    if (n_blocks <= 1) {
        if (n_blocks == 1) block(0);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, n_blocks, 1), [&](const auto& r) {
        for (int64_t b = r.begin(); b < r.end(); ++b) block(b);
    });
}

// The pixel of one map point. A fractional row in [0, height) has its floor in [0, height)
// and the other way round (height is whole; NaN fails both tests), so the floor of a
// position inside is its truncation.
inline void pixel_of(const double* p, const MapToPixel& t, bool axis_aligned, double height,
                     double width, int64_t& row_out, int64_t& col_out) {
    const double dx = p[0] - t.c;
    const double dy = p[1] - t.f;
    double col, row;
    if (axis_aligned) {
        col = dx / t.a;
        row = dy / t.e;
    } else {
        col = (t.e * dx - t.b * dy) / t.det;
        row = (t.a * dy - t.d * dx) / t.det;
    }
    if (row >= 0 && row < height && col >= 0 && col < width) {
        row_out = static_cast<int64_t>(row);
        col_out = static_cast<int64_t>(col);
    } else {
        row_out = -1;
        col_out = -1;
    }
}

void check_spans(const std::vector<AxisSpan>& spans, const char* axis) {
    for (size_t i = 0; i < spans.size(); ++i) {
        const AxisSpan& s = spans[i];
        const bool ordered = i == 0 || (spans[i - 1].e0 <= s.e0 && spans[i - 1].e1 <= s.e1);
        if (!(s.e0 <= s.c0 && s.c0 <= s.c1 && s.c1 <= s.e1) || !ordered) {
            throw std::invalid_argument(
                std::string(axis) + " span " + std::to_string(i) + ": extent [" +
                std::to_string(s.e0) + ", " + std::to_string(s.e1) + ") with core [" +
                std::to_string(s.c0) + ", " + std::to_string(s.c1) +
                (ordered ? ") does not hold its core" : ") is out of order"));
        }
    }
}

// [first, end) of the spans whose extent holds v: extent ends do not decrease, so the first
// is the first that ends after v, and the holders run on while they start at or before it.
// Counted without branches over few spans (points fall on them at random), searched over
// many.
constexpr size_t kFewSpans = 16;

inline void spans_holding(const AxisSpan* spans, size_t n, int64_t v, size_t& first,
                          size_t& end) {
    if (n <= kFewSpans) {
        size_t ended = 0, started = 0;
        for (size_t i = 0; i < n; ++i) {
            ended += static_cast<size_t>(spans[i].e1 <= v);
            started += static_cast<size_t>(spans[i].e0 <= v);
        }
        first = ended;
        end = started;
        return;
    }
    const AxisSpan* at = std::partition_point(spans, spans + n,
                                              [v](const AxisSpan& s) { return s.e1 <= v; });
    first = static_cast<size_t>(at - spans);
    end = static_cast<size_t>(
        std::partition_point(at, spans + n, [v](const AxisSpan& s) { return s.e0 <= v; }) -
        spans);
}

inline float ramp(int64_t local, const AxisSpan& s) {
    return halo_ramp(local, s.c0 - s.e0, s.e1 - s.c1, s.e1 - s.e0);
}

// The spans of one axis and, when built, its table of holders by coordinate.
struct AxisLookup {
    const AxisSpan* spans;
    size_t n;
    const uint64_t* table;

    void holding(int64_t v, size_t& first, size_t& end) const {
        if (table != nullptr) {
            first = static_cast<size_t>(table[v] & 0xffffffffu);
            end = static_cast<size_t>(table[v] >> 32);
        } else {
            spans_holding(spans, n, v, first, end);
        }
    }
};

// A table costs a pass over the axis; searching costs more per point than a table entry.
constexpr int64_t kTablePerPoint = 8;

std::vector<uint64_t> holder_table(const std::vector<AxisSpan>& spans, int64_t extent,
                                   int64_t n_points) {
    std::vector<uint64_t> table;
    if (extent > kTablePerPoint * n_points || spans.size() >= (uint64_t{1} << 31)) return table;
    table.assign(static_cast<size_t>(extent), 0);
    // holders of a coordinate are consecutive spans: the first to reach it starts them
    for (size_t i = 0; i < spans.size(); ++i) {
        const int64_t lo = std::max<int64_t>(spans[i].e0, 0);
        const int64_t hi = std::min(spans[i].e1, extent);
        for (int64_t v = lo; v < hi; ++v) {
            uint64_t& t = table[static_cast<size_t>(v)];
            if ((t >> 32) == 0) t = i;
            t = (t & 0xffffffffu) | (static_cast<uint64_t>(i + 1) << 32);
        }
    }
    return table;
}

// One block of the counting pass: the points' pixels and the entries of each box. Plain
// restricted pointers: the outputs' stores do not reload the spans.
void count_block(const double* __restrict xy, int64_t begin, int64_t end, const MapToPixel& t,
                 bool axis_aligned, double height, double width, const AxisLookup& ys,
                 const AxisLookup& xs, int64_t* __restrict rows, int64_t* __restrict cols,
                 int64_t* __restrict count) {
    const size_t nc = xs.n;
    for (int64_t i = begin; i < end; ++i) {
        int64_t r, c;
        pixel_of(xy + 2 * i, t, axis_aligned, height, width, r, c);
        rows[i] = r;
        cols[i] = c;
        if (r < 0) continue;
        size_t y0, y1, x0, x1;
        ys.holding(r, y0, y1);
        xs.holding(c, x0, x1);
        for (size_t iy = y0; iy < y1; ++iy) {
            for (size_t ix = x0; ix < x1; ++ix) ++count[iy * nc + ix];
        }
    }
}

void fill_block(const int64_t* __restrict rows, const int64_t* __restrict cols, int64_t begin,
                int64_t end, const AxisLookup& ys, const AxisLookup& xs,
                int64_t* __restrict at, int64_t* __restrict points,
                int64_t* __restrict local_rows, int64_t* __restrict local_cols,
                float* __restrict weights) {
    const AxisSpan* __restrict rs = ys.spans;
    const AxisSpan* __restrict cs = xs.spans;
    const size_t nc = xs.n;
    for (int64_t i = begin; i < end; ++i) {
        const int64_t r = rows[i], c = cols[i];
        if (r < 0) continue;
        size_t y0, y1, x0, x1;
        ys.holding(r, y0, y1);
        xs.holding(c, x0, x1);
        for (size_t iy = y0; iy < y1; ++iy) {
            const int64_t lr = r - rs[iy].e0;
            const float wy = ramp(lr, rs[iy]);
            for (size_t ix = x0; ix < x1; ++ix) {
                const int64_t lc = c - cs[ix].e0;
                const int64_t j = at[iy * nc + ix]++;
                points[j] = i;
                local_rows[j] = lr;
                local_cols[j] = lc;
                weights[j] = wy * ramp(lc, cs[ix]);
            }
        }
    }
}

}  // namespace

void map_points_to_pixels(const double* xy, int64_t n, const MapToPixel& t, int64_t* rows,
                          int64_t* cols) {
    if (n < 0) throw std::invalid_argument("map_points_to_pixels: " + std::to_string(n) + " points");
    const bool axis_aligned = t.b == 0 && t.d == 0;
    const auto height = static_cast<double>(t.height);
    const auto width = static_cast<double>(t.width);
    for_blocks(n, [&](int64_t, int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            pixel_of(xy + 2 * i, t, axis_aligned, height, width, rows[i], cols[i]);
        }
    });
}

float halo_ramp(int64_t local, int64_t left, int64_t right, int64_t size) {
    // inside the core a ramp's quotient is at least 1 and changes nothing
    const float f = static_cast<float>(local);
    float w = 1.0f;
    if (left > 0 && local < left) w = std::min(w, (f + 1.0f) / static_cast<float>(left + 1));
    if (right > 0 && size - local <= right) {
        w = std::min(w, (static_cast<float>(size) - f) / static_cast<float>(right + 1));
    }
    return w;
}

PointRouter::PointRouter(const double* xy, int64_t n, const MapToPixel& t,
                         std::vector<AxisSpan> row_spans, std::vector<AxisSpan> col_spans)
    : m_n(n), m_row_spans(std::move(row_spans)), m_col_spans(std::move(col_spans)) {
    if (n < 0) throw std::invalid_argument("PointRouter: " + std::to_string(n) + " points");
    check_spans(m_row_spans, "row");
    check_spans(m_col_spans, "column");
    // the fill takes the pixels counted here: its entries match the counts whatever becomes
    // of xy meanwhile
    m_rows.reset(new int64_t[static_cast<size_t>(n)]);
    m_cols.reset(new int64_t[static_cast<size_t>(n)]);
    const auto n_cols = static_cast<int64_t>(m_col_spans.size());
    const auto n_boxes = static_cast<int64_t>(m_row_spans.size()) * n_cols;
    const int64_t n_blocks = n_blocks_of(n);
    std::vector<int64_t> counts(static_cast<size_t>(n_blocks * n_boxes), 0);
    const bool axis_aligned = t.b == 0 && t.d == 0;
    const auto height = static_cast<double>(t.height);
    const auto width = static_cast<double>(t.width);
    m_row_table = holder_table(m_row_spans, t.height, n);
    m_col_table = holder_table(m_col_spans, t.width, n);
    const AxisLookup ys{m_row_spans.data(), m_row_spans.size(),
                        m_row_table.empty() ? nullptr : m_row_table.data()};
    const AxisLookup xs{m_col_spans.data(), m_col_spans.size(),
                        m_col_table.empty() ? nullptr : m_col_table.data()};
    for_blocks(n, [&](int64_t b, int64_t begin, int64_t end) {
        // counted apart: neighbouring blocks' counts share cache lines
        std::vector<int64_t> count(static_cast<size_t>(n_boxes), 0);
        count_block(xy, begin, end, t, axis_aligned, height, width, ys, xs, m_rows.get(),
                    m_cols.get(), count.data());
        std::copy(count.begin(), count.end(), counts.begin() + b * n_boxes);
    });
    m_offsets.resize(counts.size());
    m_starts.assign(static_cast<size_t>(n_boxes + 1), 0);
    int64_t total = 0;
    for (int64_t k = 0; k < n_boxes; ++k) {
        m_starts[k] = total;
        for (int64_t b = 0; b < n_blocks; ++b) {
            m_offsets[b * n_boxes + k] = total;
            total += counts[b * n_boxes + k];
        }
    }
    m_starts[n_boxes] = total;
}

void PointRouter::fill(int64_t* points, int64_t* local_rows, int64_t* local_cols,
                       float* weights) const {
    const auto n_boxes = static_cast<int64_t>(m_row_spans.size() * m_col_spans.size());
    const AxisLookup ys{m_row_spans.data(), m_row_spans.size(),
                        m_row_table.empty() ? nullptr : m_row_table.data()};
    const AxisLookup xs{m_col_spans.data(), m_col_spans.size(),
                        m_col_table.empty() ? nullptr : m_col_table.data()};
    for_blocks(m_n, [&](int64_t b, int64_t begin, int64_t end) {
        std::vector<int64_t> at(m_offsets.begin() + b * n_boxes,
                                m_offsets.begin() + (b + 1) * n_boxes);
        fill_block(m_rows.get(), m_cols.get(), begin, end, ys, xs, at.data(), points,
                   local_rows, local_cols, weights);
    });
}

}  // namespace klvr::codec
