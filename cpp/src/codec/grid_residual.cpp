/*
 * Finishes a decoded grid in place: cells flagged as NoData become NaN, and the others gain the
 * residual found at their frame row and column. add_residual_grid is the same path without flags.
 * Sizes and indices are checked before the first write, so a rejected call leaves values as they
 * were.
 */
#include "klvr/codec/grid_residual.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "klvr/util/parallel.h"

namespace klvr::codec {
namespace {

// Indices may repeat and come in any order; only their range matters. An extent of 0 refuses every
// index.
void check_indices(const int64_t* idx, int64_t n, int64_t extent, const char* what) {
    for (int64_t i = 0; i < n; ++i) {
        if (idx[i] < 0 || idx[i] >= extent) {
            throw std::out_of_range(std::string(what) + " index " + std::to_string(idx[i]) +
                                    " outside a residual frame of " + std::to_string(extent) +
                                    " " + what + "s");
        }
    }
}

}  // namespace

// nodata has one byte per cell, not per band, and non-zero means blank. rows and cols are read
// only when there is a frame.
void correct_grid(float* values, int64_t n_rows, int64_t n_cols, int64_t n_bands,
                  const uint8_t* nodata, const ResidualFrame* frame, const int64_t* rows,
                  const int64_t* cols) {
    if (n_rows < 0 || n_cols < 0 || n_bands < 1) {
        throw std::invalid_argument("grid of " + std::to_string(n_rows) + "x" +
                                    std::to_string(n_cols) + " cells of " +
                                    std::to_string(n_bands) + " bands");
    }
    if (frame != nullptr) {
        // A frame with one band is allowed for any grid, and its value is then added to every band
        // of the cell.
        if (frame->frame_bands != 1 && frame->frame_bands != n_bands) {
            throw std::invalid_argument("residual frame of " +
                                        std::to_string(frame->frame_bands) +
                                        " bands does not fit " + std::to_string(n_bands) +
                                        " bands");
        }
        check_indices(rows, n_rows, frame->frame_h, "row");
        check_indices(cols, n_cols, frame->frame_w, "column");
    }
    if (nodata == nullptr && frame == nullptr) return;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const int64_t fb = frame != nullptr ? frame->frame_bands : 0;
    // Each grid row belongs to one range, so no two ranges write the same value.
    util::for_range(n_rows, 16, [&](int64_t first, int64_t end) {
        for (int64_t i = first; i < end; ++i) {
            float* dst = values + i * n_cols * n_bands;
            const uint8_t* blank = nodata != nullptr ? nodata + i * n_cols : nullptr;
            // With frame_w 10, 3 bands, row 2 and column 4, the row starts at value 60 and the
            // cell at 72.
            const float* src_row =
                frame != nullptr ? frame->values + rows[i] * frame->frame_w * fb : nullptr;
            for (int64_t j = 0; j < n_cols; ++j) {
                float* cell = dst + j * n_bands;
                // Blank wins over the residual: the cell is overwritten and the frame is not read
                // for it.
                if (blank != nullptr && blank[j] != 0) {
                    for (int64_t b = 0; b < n_bands; ++b) cell[b] = nan;
                    continue;
                }
                if (src_row == nullptr) continue;
                const float* src = src_row + cols[j] * fb;
                if (fb == 1) {
                    for (int64_t b = 0; b < n_bands; ++b) cell[b] += src[0];
                } else {
                    for (int64_t b = 0; b < n_bands; ++b) cell[b] += src[b];
                }
            }
        }
    });
}

void add_residual_grid(float* values, int64_t n_rows, int64_t n_cols, int64_t n_bands,
                       const ResidualFrame& frame, const int64_t* rows, const int64_t* cols) {
    correct_grid(values, n_rows, n_cols, n_bands, nullptr, &frame, rows, cols);
}

}  // namespace klvr::codec
