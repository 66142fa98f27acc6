#pragma once
/// Finishing a decoded window: decoder output in normalised units becomes physical values, the
/// residual correction is added and NoData pixels become NaN, in one pass over the window.

#include <cstddef>
#include <cstdint>

namespace klvr::codec {

/// Where the window lies in its chunk: rows row_off .. row_off + height - 1 and columns
/// col_off .. col_off + width - 1 of a grid_h x grid_w frame of n_bands values per pixel.
struct WindowGeometry {
    int64_t row_off = 0;
    int64_t col_off = 0;
    int64_t height = 0;
    int64_t width = 0;
    int64_t grid_h = 0;
    int64_t grid_w = 0;
    int64_t n_bands = 0;
};

/// Physical value ranges: value * widths[b] + mins[b] (both float32 operations, in that
/// order), then expm1 when use_log; n_range is 1 (one range for every band) or n_bands.
struct ValueRange {
    const float* mins = nullptr;
    const float* widths = nullptr;
    size_t n_range = 0;
    bool use_log = false;
};

/// A frame's residuals: a dense (grid_h, grid_w, n_bands) float32 frame, or sparse flat
/// positions (row * grid_w + col) * n_bands + band with their values; either may be absent.
struct FrameResiduals {
    const float* dense = nullptr;
    const int64_t* positions = nullptr;
    const float* values = nullptr;
    size_t n_sparse = 0;
};

/// values: height * width * n_bands floats (row, column, band), changed in place; nodata: a
/// grid_h * grid_w byte frame (non-zero = NoData) or nullptr. Residuals are added after the
/// range conversion; NoData pixels become NaN in every band. Throws std::invalid_argument for
/// a window outside the grid, a range count that is neither 1 nor n_bands, or a sparse
/// position outside the frame.
void finish_window(float* values, const WindowGeometry& g, const ValueRange& range,
                   const FrameResiduals& residuals, const uint8_t* nodata);

/// The decoder coordinates of n points at n_times times, point-major: row p * n_times + k of
/// the (n * n_times, 3) float32 out holds (x[p], y[p], times[k]).
void point_time_coords(const float* x, const float* y, size_t n, const float* times,
                       size_t n_times, float* out);

/// The decoder coordinates of the n_y x n_x grid at one time, row-major: cell (i, j) of the
/// (n_y, n_x, 3) float32 out holds (x[j], y[i], t).
void grid_time_coords(const float* x, size_t n_x, const float* y, size_t n_y, float t,
                      float* out);

}  // namespace klvr::codec
