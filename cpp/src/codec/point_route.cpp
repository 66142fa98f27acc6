#include "klvr/codec/point_route.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "klvr/util/parallel.h"

namespace klvr::codec {
namespace {

// Points per block of the pixel pass, and at most of the counting and filling passes.
constexpr int64_t kBlock = 2048;
// int64 counts between the rows of neighbouring blocks: a cache line, so that blocks counted
// at once do not share one
constexpr int64_t kRowGap = 8;
// counts from which the pass over blocks by boxes runs in parallel
constexpr int64_t kParallelCounts = int64_t{1} << 16;

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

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

std::string span_text(const AxisSpan& s) {
    return "extent [" + std::to_string(s.e0) + ", " + std::to_string(s.e1) + ") with core [" +
           std::to_string(s.c0) + ", " + std::to_string(s.c1) + ")";
}

// Throws std::invalid_argument, naming the span `what` (with its `index` when given), unless
// its extent starts at 0 or later and holds its core; from 0 on, no difference of two bounds
// overflows.
void check_span(const AxisSpan& s, const char* what, int64_t index = -1) {
    if (0 <= s.e0 && s.e0 <= s.c0 && s.c0 <= s.c1 && s.c1 <= s.e1) return;
    const std::string name = index < 0 ? std::string(what)
                                       : std::string(what) + " span " + std::to_string(index);
    throw std::invalid_argument(name + ": " + span_text(s) +
                                (s.e0 < 0 ? " starts below 0" : " does not hold its core"));
}

void check_spans(const std::vector<AxisSpan>& spans, const char* axis) {
    for (size_t i = 0; i < spans.size(); ++i) {
        const AxisSpan& s = spans[i];
        check_span(s, axis, static_cast<int64_t>(i));
        if (i > 0 && !(spans[i - 1].e0 <= s.e0 && spans[i - 1].e1 <= s.e1)) {
            throw std::invalid_argument(std::string(axis) + " span " + std::to_string(i) + ": " +
                                        span_text(s) + " is out of order");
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

// The boxes of the grid by row span: those of row span i are [row_first[i], row_first[i + 1]),
// with their column spans in box_col; a row span with every column span needs no box_col.
struct BoxIndex {
    const int64_t* row_first;
    const int64_t* box_col;
    int64_t n_cols;

    // fn(row span, column span, box) for each box of row spans [y0, y1) by column spans
    // [x0, x1), in ascending box order
    template <typename Fn>
    void each(size_t y0, size_t y1, size_t x0, size_t x1, Fn&& fn) const {
        if (x0 >= x1) return;
        const auto lo = static_cast<int64_t>(x0), hi = static_cast<int64_t>(x1);
        for (size_t iy = y0; iy < y1; ++iy) {
            const int64_t first = row_first[iy], end = row_first[iy + 1];
            if (end - first == n_cols) {
                for (int64_t ix = lo; ix < hi; ++ix) fn(iy, static_cast<size_t>(ix), first + ix);
            } else if (end > first) {
                const int64_t* at = std::lower_bound(box_col + first, box_col + end, lo);
                for (; at < box_col + end && *at < hi; ++at) {
                    fn(iy, static_cast<size_t>(*at), static_cast<int64_t>(at - box_col));
                }
            }
        }
    }
};

// One block of the counting pass: the entries of each box.
void count_block(const int64_t* __restrict rows, const int64_t* __restrict cols, int64_t begin,
                 int64_t end, const AxisLookup& ys, const AxisLookup& xs, const BoxIndex& boxes,
                 int64_t* __restrict count) {
    for (int64_t i = begin; i < end; ++i) {
        const int64_t r = rows[i], c = cols[i];
        if (r < 0) continue;
        size_t y0, y1, x0, x1;
        ys.holding(r, y0, y1);
        xs.holding(c, x0, x1);
        boxes.each(y0, y1, x0, x1, [&](size_t, size_t, int64_t k) { ++count[k]; });
    }
}

void fill_block(const int64_t* __restrict rows, const int64_t* __restrict cols, int64_t begin,
                int64_t end, const AxisLookup& ys, const AxisLookup& xs, const BoxIndex& boxes,
                int64_t* __restrict at, int64_t* __restrict points,
                int64_t* __restrict local_rows, int64_t* __restrict local_cols,
                float* __restrict weights) {
    const AxisSpan* __restrict rs = ys.spans;
    const AxisSpan* __restrict cs = xs.spans;
    for (int64_t i = begin; i < end; ++i) {
        const int64_t r = rows[i], c = cols[i];
        if (r < 0) continue;
        size_t y0, y1, x0, x1;
        ys.holding(r, y0, y1);
        xs.holding(c, x0, x1);
        boxes.each(y0, y1, x0, x1, [&](size_t iy, size_t ix, int64_t k) {
            const int64_t lr = r - rs[iy].e0;
            const int64_t lc = c - cs[ix].e0;
            const int64_t j = at[k]++;
            points[j] = i;
            local_rows[j] = lr;
            local_cols[j] = lc;
            weights[j] = ramp(lr, rs[iy]) * ramp(lc, cs[ix]);
        });
    }
}

// Over boxes [0, n_boxes), fn(first, end) on ranges of them; in parallel where the blocks by
// boxes are many.
template <typename Fn>
void for_boxes(int64_t n_boxes, int64_t n_blocks, Fn&& fn) {
    if (n_boxes * n_blocks < kParallelCounts) {
        fn(int64_t{0}, n_boxes);
        return;
    }
    util::for_range(n_boxes, std::max<int64_t>(1, kParallelCounts / 16 / n_blocks), fn);
}

}  // namespace

void map_points_to_pixels(const double* xy, int64_t n, const MapToPixel& t, int64_t* rows,
                          int64_t* cols) {
    if (n < 0) throw std::invalid_argument("map_points_to_pixels: " + std::to_string(n) + " points");
    const bool axis_aligned = t.b == 0 && t.d == 0;
    const auto height = static_cast<double>(t.height);
    const auto width = static_cast<double>(t.width);
    util::for_blocks(n, kBlock, [&](int64_t, int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            pixel_of(xy + 2 * i, t, axis_aligned, height, width, rows[i], cols[i]);
        }
    });
}

float halo_ramp(int64_t local, int64_t left, int64_t right, int64_t size) {
    // inside the core a ramp's quotient is at least 1 and changes nothing. A quotient of
    // doubles rounded to float is the float32 quotient (double holds more than twice float's
    // digits), and its terms are whole numbers the double holds exactly.
    float w = 1.0f;
    if (left > 0 && local < left) {
        w = std::min(w, static_cast<float>(static_cast<double>(local + 1) /
                                           static_cast<double>(left + 1)));
    }
    if (right > 0 && size - local <= right) {
        w = std::min(w, static_cast<float>(static_cast<double>(size - local) /
                                           static_cast<double>(right + 1)));
    }
    return w;
}

void halo_weights(const int64_t* idx, size_t n, const AxisSpan& span, float* weights) {
    check_span(span, "halo_weights");
    for (size_t i = 0; i < n; ++i) {
        const int64_t v = idx[i];
        weights[i] = v >= span.e0 && v < span.e1 ? ramp(v - span.e0, span) : 0.0f;
    }
}

PointRouter::PointRouter(const double* xy, int64_t n, const MapToPixel& t,
                         std::vector<AxisSpan> row_spans, std::vector<AxisSpan> col_spans)
    : m_n(n), m_row_spans(std::move(row_spans)), m_col_spans(std::move(col_spans)) {
    const auto n_rows = static_cast<int64_t>(m_row_spans.size());
    const auto n_cols = static_cast<int64_t>(m_col_spans.size());
    if (n_cols > 0 && n_rows > std::numeric_limits<int64_t>::max() / n_cols - 1) {
        throw std::invalid_argument("PointRouter: a grid of " + std::to_string(n_rows) + " x " +
                                    std::to_string(n_cols) + " boxes");
    }
    m_row_first.resize(static_cast<size_t>(n_rows + 1));
    for (int64_t i = 0; i <= n_rows; ++i) m_row_first[i] = i * n_cols;
    route(xy, t);
}

PointRouter::PointRouter(const double* xy, int64_t n, const MapToPixel& t,
                         std::vector<AxisSpan> row_spans, std::vector<AxisSpan> col_spans,
                         const std::vector<GridCell>& cells)
    : m_n(n), m_row_spans(std::move(row_spans)), m_col_spans(std::move(col_spans)) {
    const auto n_rows = static_cast<int64_t>(m_row_spans.size());
    const auto n_cols = static_cast<int64_t>(m_col_spans.size());
    m_row_first.assign(static_cast<size_t>(n_rows + 1), 0);
    m_box_col.resize(cells.size());
    for (size_t k = 0; k < cells.size(); ++k) {
        const GridCell& g = cells[k];
        const bool inside = g.row >= 0 && g.row < n_rows && g.col >= 0 && g.col < n_cols;
        const bool after = k == 0 || g.row > cells[k - 1].row ||
                           (g.row == cells[k - 1].row && g.col > cells[k - 1].col);
        if (!inside || !after) {
            throw std::invalid_argument(
                "box " + std::to_string(k) + " (row span " + std::to_string(g.row) +
                ", column span " + std::to_string(g.col) + ") " +
                (inside ? "does not follow the box before it"
                        : "is not a cell of the " + std::to_string(n_rows) + " x " +
                              std::to_string(n_cols) + " grid"));
        }
        ++m_row_first[static_cast<size_t>(g.row) + 1];
        m_box_col[k] = g.col;
    }
    for (int64_t i = 0; i < n_rows; ++i) m_row_first[i + 1] += m_row_first[i];
    route(xy, t);
}

void PointRouter::route(const double* xy, const MapToPixel& t) {
    const int64_t n = m_n;
    if (n < 0) throw std::invalid_argument("PointRouter: " + std::to_string(n) + " points");
    check_spans(m_row_spans, "row");
    check_spans(m_col_spans, "column");
    const int64_t n_boxes = m_row_first.back();
    // the fill takes the pixels found here: its entries match the counts whatever becomes of
    // xy meanwhile
    m_rows.reset(new int64_t[static_cast<size_t>(n)]);
    m_cols.reset(new int64_t[static_cast<size_t>(n)]);
    map_points_to_pixels(xy, n, t, m_rows.get(), m_cols.get());
    m_starts.assign(static_cast<size_t>(n_boxes + 1), 0);
    if (n_boxes == 0 || n == 0) return;

    // a count per box and block: blocks shrink in number as boxes grow, keeping the counts
    // within about one per point or box
    const int64_t by_boxes = std::max<int64_t>(1, (n + n_boxes) / n_boxes);
    const int64_t n_blocks = std::min(ceil_div(n, kBlock), by_boxes);
    m_block = ceil_div(n, n_blocks);
    const int64_t blocks = ceil_div(n, m_block);
    m_stride = blocks > 1 ? n_boxes + kRowGap : n_boxes;
    m_next.assign(static_cast<size_t>(blocks * m_stride), 0);

    m_row_table = holder_table(m_row_spans, t.height, n);
    m_col_table = holder_table(m_col_spans, t.width, n);
    const AxisLookup ys{m_row_spans.data(), m_row_spans.size(),
                        m_row_table.empty() ? nullptr : m_row_table.data()};
    const AxisLookup xs{m_col_spans.data(), m_col_spans.size(),
                        m_col_table.empty() ? nullptr : m_col_table.data()};
    const BoxIndex boxes{m_row_first.data(), m_box_col.data(),
                         static_cast<int64_t>(m_col_spans.size())};
    util::for_blocks(n, m_block, [&](int64_t b, int64_t begin, int64_t end) {
        count_block(m_rows.get(), m_cols.get(), begin, end, ys, xs, boxes,
                    m_next.data() + b * m_stride);
    });
    // each block's counts become its first entry in each box: first within the box, then
    // moved by the box's start
    int64_t* next = m_next.data();
    int64_t* starts = m_starts.data();
    const int64_t stride = m_stride;
    for_boxes(n_boxes, blocks, [&](int64_t k0, int64_t k1) {
        for (int64_t k = k0; k < k1; ++k) {
            int64_t sum = 0;
            for (int64_t b = 0; b < blocks; ++b) {
                const int64_t c = next[b * stride + k];
                next[b * stride + k] = sum;
                sum += c;
            }
            starts[k] = sum;
        }
    });
    int64_t total = 0;
    for (int64_t k = 0; k < n_boxes; ++k) {
        const int64_t c = starts[k];
        starts[k] = total;
        total += c;
    }
    starts[n_boxes] = total;
    for_boxes(n_boxes, blocks, [&](int64_t k0, int64_t k1) {
        for (int64_t b = 0; b < blocks; ++b) {
            for (int64_t k = k0; k < k1; ++k) next[b * stride + k] += starts[k];
        }
    });
}

void PointRouter::fill(int64_t* points, int64_t* local_rows, int64_t* local_cols,
                       float* weights) {
    if (m_filled) throw std::logic_error("PointRouter::fill runs once");
    m_filled = true;
    if (m_next.empty()) return;
    const AxisLookup ys{m_row_spans.data(), m_row_spans.size(),
                        m_row_table.empty() ? nullptr : m_row_table.data()};
    const AxisLookup xs{m_col_spans.data(), m_col_spans.size(),
                        m_col_table.empty() ? nullptr : m_col_table.data()};
    const BoxIndex boxes{m_row_first.data(), m_box_col.data(),
                         static_cast<int64_t>(m_col_spans.size())};
    util::for_blocks(m_n, m_block, [&](int64_t b, int64_t begin, int64_t end) {
        fill_block(m_rows.get(), m_cols.get(), begin, end, ys, xs, boxes,
                   m_next.data() + b * m_stride, points, local_rows, local_cols, weights);
    });
    // the counts have served
    std::vector<int64_t>().swap(m_next);
}

}  // namespace klvr::codec
