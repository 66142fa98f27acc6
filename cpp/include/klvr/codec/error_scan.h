#pragma once
/// The encoder's passes over its prepared rows after training: the marked rows of a scan window
/// with the network coordinates of each, and the physical errors of the network's predictions
/// on them, summed per band and, for the residual track, split into kept errors and outliers.
/// Work is split into fixed blocks of rows whose sums are added in block order, so results do not
/// depend on the number of threads.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace klvr::codec {

/// Marked rows of one scan window, ascending, and their (cell coordinates..., time) rows.
struct ScanWindow {
    std::vector<int64_t> rows;
    std::vector<float> coords;  // rows.size() x (cell_dim + 1)
};

/// The rows r in [start, end) with mask[r] set. Row r is cell r % n_cells of frame
/// r / n_cells: its coordinates are that cell's `cell_dim` values of `cells` followed by
/// times[frame]. Throws std::invalid_argument for a window beyond n_cells * n_times rows.
ScanWindow scan_window(const bool* mask, uint64_t start, uint64_t end, const float* cells,
                       int cell_dim, uint64_t n_cells, const float* times, uint64_t n_times);

/// Per-band sums of squared and absolute errors, the largest absolute error and the number of
/// finite errors.
struct BandErrors {
    std::vector<double> sse, sae, max, count;
    explicit BandErrors(int n_bands = 0)
        : sse(n_bands, 0.0), sae(n_bands, 0.0), max(n_bands, 0.0), count(n_bands, 0.0) {}
};

/// How predictions and stored rows turn into physical errors. Column c of a row belongs to band
/// c % n_bands. A prediction p reads p * pred_scale[c] + offset[c], then expm1 of that with
/// `use_log`, as the reader decodes it (each product, sum and expm1 rounded to float32). The
/// target is the source's own value when the scan has a source grid, else the stored value v
/// read as v * value_scale[c] + offset[c] (expm1 with `use_log`). The error is the target minus
/// the prediction, computed in float64 from the two float32 values; it counts where finite.
struct ErrorScale {
    int n_cols = 1;
    int n_bands = 1;
    const float* offset = nullptr;
    const float* pred_scale = nullptr;
    const float* value_scale = nullptr;
    bool use_log = false;
};

/// The pixel grid behind the scanned rows. Row r is cell r % (Hb * Wb) of frame r / (Hb * Wb) on
/// a grid of Hb = ceil(height / block_h) by Wb = ceil(width / block_w) cells; column c of a row
/// is pixel (dy, dx) = ((c / n_bands) / block_w, (c / n_bands) % block_w) of its cell. With a
/// grid, outliers are named by their pixel, ((t * height + y) * width + x) * n_bands + band, and
/// positions beyond the grid's edge (the padding of edge cells) are never outliers.
/// `source`, when given, holds the targets: float32, n_bands values per pixel and frame in that
/// order, NaN where NoData; positions beyond the edge then have no target and do not count.
struct ScanGrid {
    int64_t height = 0;
    int64_t width = 0;
    int64_t block_h = 1;
    int64_t block_w = 1;
    const float* source = nullptr;
    uint64_t n_source_values = 0;
};

/// The residual bound of a scan: an error e is kept (no residual) when |e| is below the kept
/// room of `residual_room`, all in float64. `margin` is relative room the reader's later
/// arithmetic on the value (blending chunks) may take; 0 without it.
struct ResidualBound {
    const double* threshold = nullptr;
    double margin = 0.0;
};

/// The room an error of a value `target` has under `threshold` when a read may blend the value
/// with relative rounding `margin`: `blend` = threshold - margin * (|target| + threshold), what
/// keeps a blended read within the threshold, and `kept` = that floored at half the threshold,
/// the most an error may keep without a residual. An error left of at least `blend` may read
/// back beyond the threshold where reads blend.
struct ResidualRoom {
    double blend;
    double kept;
};

inline ResidualRoom residual_room(double threshold, double margin, double target) {
    const double blend = threshold - margin * (std::fabs(target) + threshold);
    // the floor keeps the track to the values of at least half the threshold, however large
    return {blend, std::max(blend, 0.5 * threshold)};
}

/// Errors of one window, and with a bound its residual split: errors inside the bound stay
/// (`kept`); the others, when not zero, are outliers with their error (as float32), the
/// prediction as the reader decodes it and the target, in row order (pixel order with a grid).
/// `non_finite_reads` counts per band the values with a finite target whose prediction reads
/// back NaN or infinite: no residual corrects them, so no bound holds there. `blend_beyond`
/// counts the kept errors of at least their blend room (`residual_room`).
struct WindowErrors {
    BandErrors model;
    BandErrors kept;
    std::vector<int64_t> non_finite_reads;
    uint64_t blend_beyond = 0;
    std::vector<int64_t> outlier_index;
    std::vector<float> outlier_value;
    std::vector<float> outlier_read;
    std::vector<float> outlier_target;
};

/// `rows` (n of them, each below n_value_rows) of the stored values (n_value_rows x n_cols,
/// float16 bits when `f16`, else float32; unused and may be null with a source grid) against
/// `pred` (n x n_cols). Without a bound (null threshold) no split is made and `kept` and the
/// outliers stay empty. With `compact` the values hold just the n rows scanned, in order
/// (n_value_rows == n): value row i is rows[i]. Without a grid (height 0) outliers are named
/// row * n_cols + c. Throws std::invalid_argument for inconsistent sizes, std::out_of_range for
/// a row outside the stored rows or the source.
WindowErrors scan_errors(const int64_t* rows, size_t n, const float* pred, const void* values,
                         bool f16, uint64_t n_value_rows, const ErrorScale& scale,
                         const ResidualBound& bound, bool compact = false,
                         const ScanGrid& grid = ScanGrid{});

}  // namespace klvr::codec
