#pragma once
/// Routing map points to the chunks of a tiled raster: each point's pixel, the chunks whose
/// halo-widened extent holds it, its chunk-local row and column there and its blend weight
/// (a linear ramp across each halo, 1 in the core). Chunks form a grid of row spans by column
/// spans; points are routed in one pass over them, and each chunk's share lists its points in
/// ascending order.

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

/// The pixel (floor of the fractional row and column) of each of n map points xy (x, y
/// pairs); -1 for both where it lies outside the image or is not finite.
void map_points_to_pixels(const double* xy, int64_t n, const MapToPixel& t, int64_t* rows,
                          int64_t* cols);

/// The weight of extent-local index `local` along an axis of `size` indices with halos of
/// `left` and `right` indices: min(1, (local + 1) / (left + 1), (size - local) / (right + 1)),
/// each ramp only where its halo is above 0, in float32 operations; exact for indices and sizes
/// below 2**24, where float32 holds them.
float halo_ramp(int64_t local, int64_t left, int64_t right, int64_t size);

/// The shares of n map points in the chunks of a grid: chunk (i, j) spans row_spans[i] and
/// col_spans[j] and is box i * col_spans.size() + j. Spans are given in ascending order (their
/// extents' starts and ends each non-decreasing). Construction finds the pixels and counts
/// the shares; `fill` writes them box after box.
class PointRouter {
public:
    PointRouter(const double* xy, int64_t n, const MapToPixel& t, std::vector<AxisSpan> row_spans,
                std::vector<AxisSpan> col_spans);

    /// n_boxes + 1 offsets: box k's share is entries [starts[k], starts[k + 1]).
    const std::vector<int64_t>& starts() const { return m_starts; }

    /// Each entry: the point's position, its row and column in the box's extent and its weight
    /// halo_ramp(row) * halo_ramp(column). Arrays of starts().back() entries.
    void fill(int64_t* points, int64_t* local_rows, int64_t* local_cols, float* weights) const;

private:
    int64_t m_n;
    std::vector<AxisSpan> m_row_spans;
    std::vector<AxisSpan> m_col_spans;
    // per row (column) of the image, its holding spans [first, end) as first | end << 32;
    // empty where searching the spans costs less than building it
    std::vector<uint64_t> m_row_table;
    std::vector<uint64_t> m_col_table;
    std::unique_ptr<int64_t[]> m_rows;
    std::unique_ptr<int64_t[]> m_cols;
    // entries of box k before block b, at [b * n_boxes + k]
    std::vector<int64_t> m_offsets;
    std::vector<int64_t> m_starts;
};

}  // namespace klvr::codec
