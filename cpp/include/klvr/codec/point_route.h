#pragma once
/// Routing map points to the chunks of a tiled raster: each point's pixel, the chunks whose
/// halo-widened extent holds it, its chunk-local row and column there and its blend weight
/// (a linear ramp across each halo, 1 in the core). Chunks sit on a grid of row spans by
/// column spans, not necessarily on every cell of it; points are routed in one pass over them,
/// and each chunk's share lists its points in ascending order.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace klvr::codec {

/// The inverse of a pixel-to-map transform x = c + a * col + b * row, y = f + d * col +
/// e * row, with det = a * e - b * d (not 0), over an image of height x width pixels.
struct MapToPixel {
    double c = 0, a = 1, b = 0, f = 0, d = 0, e = 1, det = 1;
    int64_t height = 0;
    int64_t width = 0;
};

/// One chunk span along an axis, ends exclusive: its extent [e0, e1) and its core [c0, c1)
/// inside it.
struct AxisSpan {
    int64_t e0 = 0, e1 = 0, c0 = 0, c1 = 0;
};

/// One box of the grid: the cell of row span `row` and column span `col`.
struct GridCell {
    int64_t row = 0, col = 0;
};

/// The pixel (floor of the fractional row and column) of each of n map points xy (x, y
/// pairs); -1 for both where it lies outside the image or is not finite.
void map_points_to_pixels(const double* xy, int64_t n, const MapToPixel& t, int64_t* rows,
                          int64_t* cols);

/// The weight of extent-local index `local` along an axis of `size` indices with halos of
/// `left` and `right` indices: min(1, (local + 1) / (left + 1), (size - local) / (right + 1)),
/// each ramp only where its halo is above 0, each quotient of the whole numbers rounded once
/// to float32 (as float32 division gives it where float32 holds them), for any size.
float halo_ramp(int64_t local, int64_t left, int64_t right, int64_t size);

/// The blend weight of each of n global indices along an axis where a chunk spans `span`:
/// halo_ramp of the index's place in the extent, 0 outside the extent. Throws
/// std::invalid_argument unless the extent starts at 0 or later and holds its core.
void halo_weights(const int64_t* idx, size_t n, const AxisSpan& span, float* weights);

/// The shares of n map points in the boxes of a grid of row_spans by col_spans. Spans are
/// given in ascending order (their extents' starts and ends each non-decreasing) and need not
/// cover their axis. The boxes are the given cells, ascending by row span and then column
/// span, box k being cells[k]; without cells every cell of the grid is a box, cell (i, j)
/// being box i * col_spans.size() + j. Construction finds the pixels and counts the shares;
/// `fill` writes them box after box. Memory beyond the shares grows with points, spans and
/// boxes.
class PointRouter {
public:
    PointRouter(const double* xy, int64_t n, const MapToPixel& t, std::vector<AxisSpan> row_spans,
                std::vector<AxisSpan> col_spans);
    PointRouter(const double* xy, int64_t n, const MapToPixel& t, std::vector<AxisSpan> row_spans,
                std::vector<AxisSpan> col_spans, const std::vector<GridCell>& cells);

    /// n_boxes + 1 offsets: box k's share is entries [starts[k], starts[k + 1]).
    const std::vector<int64_t>& starts() const { return m_starts; }

    /// Each entry: the point's position, its row and column in the box's extent and its weight
    /// halo_ramp(row) * halo_ramp(column). Arrays of starts().back() entries. Runs once; a
    /// second call throws std::logic_error.
    void fill(int64_t* points, int64_t* local_rows, int64_t* local_cols, float* weights);

private:
    void route(const double* xy, const MapToPixel& t);

    int64_t m_n;
    std::vector<AxisSpan> m_row_spans;
    std::vector<AxisSpan> m_col_spans;
    // boxes of row span i are [m_row_first[i], m_row_first[i + 1]), their column spans in
    // m_box_col, ascending
    std::vector<int64_t> m_row_first;
    std::vector<int64_t> m_box_col;
    // per row (column) of the image, its holding spans [first, end) as first | end << 32;
    // empty where searching the spans costs less than building it
    std::vector<uint64_t> m_row_table;
    std::vector<uint64_t> m_col_table;
    std::unique_ptr<int64_t[]> m_rows;
    std::unique_ptr<int64_t[]> m_cols;
    // points per block of the counting and filling passes: few blocks where boxes are many,
    // so that m_next holds about one entry per point or box
    int64_t m_block = 1;
    int64_t m_stride = 0;
    // where block b writes its next entry of box k, at [b * m_stride + k]
    std::vector<int64_t> m_next;
    std::vector<int64_t> m_starts;
    bool m_filled = false;
};

}  // namespace klvr::codec
