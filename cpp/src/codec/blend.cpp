#include "klvr/codec/blend.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace klvr::codec {
namespace {

// Adds one cell unless a band is not finite; the weight it took.
inline float add_cell(float* acc, const float* v, int64_t nb, float w) {
    for (int64_t b = 0; b < nb; ++b) {
        if (!std::isfinite(v[b])) return 0.0f;
    }
    for (int64_t b = 0; b < nb; ++b) acc[b] += w * v[b];
    return w;
}

void check_sum(const BlendSum& s) {
    if (s.n_cells < 0 || s.n_bands < 1) {
        throw std::invalid_argument("blend sum of " + std::to_string(s.n_cells) + " cells of " +
                                    std::to_string(s.n_bands) + " bands");
    }
}

}  // namespace

void blend_add_window(const BlendSum& s, int64_t sum_w, const float* piece, int64_t piece_h,
                      int64_t piece_w, int64_t row_off, int64_t col_off, const float* wy,
                      const float* wx) {
    check_sum(s);
    const int64_t sum_h = sum_w > 0 ? s.n_cells / sum_w : 0;
    if (sum_w <= 0 || sum_h * sum_w != s.n_cells || piece_h < 0 || piece_w < 0 ||
        row_off < 0 || col_off < 0 || row_off > sum_h - piece_h || col_off > sum_w - piece_w) {
        throw std::invalid_argument(
            "window of " + std::to_string(piece_h) + "x" + std::to_string(piece_w) + " at (" +
            std::to_string(row_off) + ", " + std::to_string(col_off) +
            ") does not lie in a blend grid of " + std::to_string(s.n_cells) + " cells, " +
            std::to_string(sum_w) + " wide");
    }
    const int64_t nb = s.n_bands;
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, piece_h, 8), [&](const auto& rows) {
        for (int64_t i = rows.begin(); i < rows.end(); ++i) {
            const int64_t cell0 = (row_off + i) * sum_w + col_off;
            const float* src = piece + i * piece_w * nb;
            for (int64_t j = 0; j < piece_w; ++j) {
                s.wsum[cell0 + j] +=
                    add_cell(s.acc + (cell0 + j) * nb, src + j * nb, nb, wy[i] * wx[j]);
            }
        }
    });
}

void blend_add_points(const BlendSum& s, int64_t sum_frames, const float* piece,
                      int64_t n_points, int64_t n_frames, const int64_t* points,
                      const int64_t* frames, const float* weights) {
    check_sum(s);
    const int64_t n_sum_points = sum_frames > 0 ? s.n_cells / sum_frames : 0;
    if (sum_frames <= 0 || n_sum_points * sum_frames != s.n_cells) {
        throw std::invalid_argument("blend sum of " + std::to_string(s.n_cells) +
                                    " cells is not whole points of " +
                                    std::to_string(sum_frames) + " frames");
    }
    for (int64_t f = 0; f < n_frames; ++f) {
        if (frames[f] < 0 || frames[f] >= sum_frames) {
            throw std::invalid_argument("frame " + std::to_string(frames[f]) +
                                        " outside a blend sum of " +
                                        std::to_string(sum_frames) + " frames");
        }
    }
    for (int64_t p = 0; p < n_points; ++p) {
        if (points[p] < 0 || points[p] >= n_sum_points) {
            throw std::invalid_argument("point " + std::to_string(points[p]) +
                                        " outside a blend sum of " +
                                        std::to_string(n_sum_points) + " points");
        }
    }
    const int64_t nb = s.n_bands;
    // Distinct points of one call touch distinct cells; a repeated point would race, so the
    // caller passes each point once.
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, n_points, 1024), [&](const auto& range) {
        for (int64_t p = range.begin(); p < range.end(); ++p) {
            for (int64_t f = 0; f < n_frames; ++f) {
                const int64_t cell = points[p] * sum_frames + frames[f];
                s.wsum[cell] += add_cell(s.acc + cell * nb, piece + (p * n_frames + f) * nb, nb,
                                         weights[p]);
            }
        }
    });
}

void blend_finish(const BlendSum& s) {
    check_sum(s);
    const int64_t nb = s.n_bands;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, s.n_cells, 4096), [&](const auto& range) {
        for (int64_t c = range.begin(); c < range.end(); ++c) {
            float* v = s.acc + c * nb;
            const float w = s.wsum[c];
            for (int64_t b = 0; b < nb; ++b) v[b] = w > 0.0f ? v[b] / w : nan;
        }
    });
}

}  // namespace klvr::codec
