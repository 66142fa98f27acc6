#include "klvr/codec/grid_residual.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <stdexcept>
#include <string>

namespace klvr::codec {
namespace {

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

void add_residual_grid(float* values, int64_t n_rows, int64_t n_cols, int64_t n_bands,
                       const ResidualFrame& frame, const int64_t* rows, const int64_t* cols) {
    if (n_rows < 0 || n_cols < 0 || n_bands < 1) {
        throw std::invalid_argument("grid of " + std::to_string(n_rows) + "x" +
                                    std::to_string(n_cols) + " cells of " +
                                    std::to_string(n_bands) + " bands");
    }
    if (frame.frame_bands != 1 && frame.frame_bands != n_bands) {
        throw std::invalid_argument("residual frame of " + std::to_string(frame.frame_bands) +
                                    " bands does not fit " + std::to_string(n_bands) +
                                    " bands");
    }
    check_indices(rows, n_rows, frame.frame_h, "row");
    check_indices(cols, n_cols, frame.frame_w, "column");
    const int64_t fb = frame.frame_bands;
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, n_rows, 16), [&](const auto& range) {
        for (int64_t i = range.begin(); i < range.end(); ++i) {
            const float* src_row = frame.values + rows[i] * frame.frame_w * fb;
            float* dst = values + i * n_cols * n_bands;
            for (int64_t j = 0; j < n_cols; ++j) {
                const float* src = src_row + cols[j] * fb;
                float* cell = dst + j * n_bands;
                if (fb == 1) {
                    for (int64_t b = 0; b < n_bands; ++b) cell[b] += src[0];
                } else {
                    for (int64_t b = 0; b < n_bands; ++b) cell[b] += src[b];
                }
            }
        }
    });
}

}  // namespace klvr::codec
