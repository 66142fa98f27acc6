#pragma once
/// The encoder's passes over its prepared rows after training: the marked rows of a scan window
/// with the network coordinates of each, and the physical errors of the network's predictions
/// on them, summed per band and, for the residual track, split into kept errors and outliers.
/// Work is split into fixed blocks of rows whose sums are added in block order, so results do not
/// depend on the number of threads.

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
/// c % n_bands. A prediction p reads p * pred_scale[c] + offset[c], a stored value v reads
/// v * value_scale[c] + offset[c] (each product and sum rounded to float32); the error is the
/// value minus the prediction, 0 where it is not finite.
struct ErrorScale {
    int n_cols = 1;
    int n_bands = 1;
    const float* offset = nullptr;
    const float* pred_scale = nullptr;
    const float* value_scale = nullptr;
};

/// Errors of one window, and with a threshold its residual split: errors whose magnitude is
/// below threshold[c] stay (`kept`); the others, when not zero, are outliers named
/// row * n_cols + c, ascending.
struct WindowErrors {
    BandErrors model;
    BandErrors kept;
    std::vector<int64_t> outlier_index;
    std::vector<float> outlier_value;
};

/// `rows` (n of them, each below n_value_rows) of the stored values (n_value_rows x n_cols,
/// float16 bits when `f16`, else float32) against `pred` (n x n_cols). `threshold` may be
/// null: then no split is made and `kept` and the outliers stay empty. With `compact` the
/// values hold just the n rows scanned, in order (n_value_rows == n): value row i is rows[i].
WindowErrors scan_errors(const int64_t* rows, size_t n, const float* pred, const void* values,
                         bool f16, uint64_t n_value_rows, const ErrorScale& scale,
                         const float* threshold, bool compact = false);

}  // namespace klvr::codec
