/*
 * Finishes a window of band-interleaved floats in place: rescale, optionally undo a logarithm, add
 * dense residuals, blank NoData pixels, then add sparse residuals. The values are indexed by
 * window, while the dense residuals, the mask and the sparse positions are indexed by the whole
 * grid, so the window's offsets are applied to reach them. Two separate helpers lay out x, y, time
 * triples for scattered points and for a grid.
 */
#include "klvr/codec/reconstruct.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "klvr/util/parallel.h"

namespace klvr::codec {
namespace {

void check(const WindowGeometry& g, const ValueRange& range) {
    // Height and width are known to fit the grid before the offsets are compared, so grid_h -
    // height is not negative, and subtracting avoids the overflow that row_off + height could
    // have.
    if (g.n_bands < 1 || g.height < 1 || g.width < 1 || g.row_off < 0 || g.col_off < 0 ||
        g.grid_h < g.height || g.grid_w < g.width || g.row_off > g.grid_h - g.height ||
        g.col_off > g.grid_w - g.width) {
        throw std::invalid_argument(
            "window of " + std::to_string(g.height) + "x" + std::to_string(g.width) + " at (" +
            std::to_string(g.row_off) + ", " + std::to_string(g.col_off) + ") with " +
            std::to_string(g.n_bands) + " bands does not lie in a " + std::to_string(g.grid_h) +
            "x" + std::to_string(g.grid_w) + " grid");
    }
    if (range.n_range != 1 && range.n_range != static_cast<size_t>(g.n_bands)) {
        throw std::invalid_argument("value range of " + std::to_string(range.n_range) +
                                    " bands does not fit " + std::to_string(g.n_bands) +
                                    " bands");
    }
}

}  // namespace

void finish_window(float* values, const WindowGeometry& g, const ValueRange& range,
                   const FrameResiduals& res, const uint8_t* nodata) {
    check(g, range);
    const size_t nb = static_cast<size_t>(g.n_bands);
    const uint64_t frame_values =
        static_cast<uint64_t>(g.grid_h) * static_cast<uint64_t>(g.grid_w) * nb;
    // Positions are tested before values is touched, so a bad one throws with the window
    // unchanged. One inside the frame but outside the window is legal and is skipped later.
    for (size_t i = 0; i < res.n_sparse; ++i) {
        if (res.positions[i] < 0 || static_cast<uint64_t>(res.positions[i]) >= frame_values) {
            throw std::invalid_argument("residual position " + std::to_string(res.positions[i]) +
                                        " lies outside a frame of " +
                                        std::to_string(frame_values) + " values");
        }
    }
    // Per-band multipliers and offsets, expanded so the inner loop indexes by band.
    std::vector<float> mul(nb), add(nb);
    for (size_t b = 0; b < nb; ++b) {
        mul[b] = range.widths[range.n_range == 1 ? 0 : b];
        add[b] = range.mins[range.n_range == 1 ? 0 : b];
    }
    const size_t row_len = static_cast<size_t>(g.width) * nb;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    util::for_range(g.height, 16, [&](int64_t first, int64_t end) {
        for (int64_t r = first; r < end; ++r) {
            float* row = values + static_cast<size_t>(r) * row_len;
            const int64_t grid_row = g.row_off + r;
            if (range.n_range == 1) {
                const float m0 = mul[0], a0 = add[0];
                for (size_t k = 0; k < row_len; ++k) row[k] = row[k] * m0 + a0;
            } else {
                for (size_t k = 0; k < row_len; k += nb) {
                    for (size_t b = 0; b < nb; ++b) row[k + b] = row[k + b] * mul[b] + add[b];
                }
            }
            // expm1 is the inverse of log1p and has to follow the rescaling. The residuals are
            // added after it, so they are in the final units.
            if (range.use_log) {
                for (size_t k = 0; k < row_len; ++k) row[k] = std::expm1(row[k]);
            }
            if (res.dense) {
                const float* src = res.dense +
                                   (static_cast<size_t>(grid_row) * static_cast<size_t>(g.grid_w) +
                                    static_cast<size_t>(g.col_off)) * nb;
                for (size_t k = 0; k < row_len; ++k) row[k] += src[k];
            }
            if (nodata) {
                const uint8_t* m = nodata + static_cast<size_t>(grid_row) *
                                                static_cast<size_t>(g.grid_w) +
                                   static_cast<size_t>(g.col_off);
                for (int64_t c = 0; c < g.width; ++c) {
                    // One mask byte covers all bands of a pixel, and a non-zero one overwrites
                    // whatever the steps above left.
                    if (!m[c]) continue;
                    float* px = row + static_cast<size_t>(c) * nb;
                    for (size_t b = 0; b < nb; ++b) px[b] = nan;
                }
            }
        }
    });
    // Sparse outliers: few, so one serial pass; NaN stays NaN when one lands on NoData.
    for (size_t i = 0; i < res.n_sparse; ++i) {
        // With grid_w 10 and 3 bands, position 137 is pixel 45, band 2, at grid row 4, column 5.
        // For a window 4 wide at offset (3, 4) that is r 1, c 1, and the value is added at (1 * 4
        // + 1) * 3 + 2 = 17.
        const uint64_t pos = static_cast<uint64_t>(res.positions[i]);
        const uint64_t pixel = pos / nb;
        const int64_t r = static_cast<int64_t>(pixel / static_cast<uint64_t>(g.grid_w)) - g.row_off;
        const int64_t c = static_cast<int64_t>(pixel % static_cast<uint64_t>(g.grid_w)) - g.col_off;
        if (r < 0 || r >= g.height || c < 0 || c >= g.width) continue;
        values[(static_cast<size_t>(r) * static_cast<size_t>(g.width) + static_cast<size_t>(c)) *
                   nb + pos % nb] += res.values[i];
    }
}

// Writes all times of one point together: with 4 times, point 2 starts at float 24. out must hold
// 3 * n * n_times floats.
void point_time_coords(const float* x, const float* y, size_t n, const float* times,
                       size_t n_times, float* out) {
    util::for_range(n, 4096, [&](size_t first, size_t end) {
        for (size_t p = first; p < end; ++p) {
            float* row = out + 3 * n_times * p;
            for (size_t k = 0; k < n_times; ++k, row += 3) {
                row[0] = x[p];
                row[1] = y[p];
                row[2] = times[k];
            }
        }
    });
}

// Writes one triple per cell at the single time t, x running fastest: with n_x 5, row 2 starts at
// float 30.
void grid_time_coords(const float* x, size_t n_x, const float* y, size_t n_y, float t,
                      float* out) {
    util::for_range(n_y, 16, [&](size_t first, size_t end) {
        for (size_t i = first; i < end; ++i) {
            float* cell = out + 3 * n_x * i;
            for (size_t j = 0; j < n_x; ++j, cell += 3) {
                cell[0] = x[j];
                cell[1] = y[i];
                cell[2] = t;
            }
        }
    });
}

}  // namespace klvr::codec
