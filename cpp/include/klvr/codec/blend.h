#pragma once
/// Blending the values of overlapping chunks into one result: each chunk's values are added
/// to a weighted sum with their weights (a cell with any non-finite band weighs 0), and the
/// sum becomes the weighted mean, NaN where no weight arrived.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace klvr::codec {

/// A weighted sum of n_cells cells of n_bands values: acc (n_cells * n_bands floats) and wsum
/// (n_cells floats), changed in place.
struct BlendSum {
    float* acc = nullptr;
    float* wsum = nullptr;
    int64_t n_cells = 0;
    int64_t n_bands = 0;
};

/// Adds a (piece_h, piece_w, n_bands) window whose cell (i, j) is cell
/// (row_off + i) * sum_w + col_off + j of the sum, with weight wy[i] * wx[j]. The sum is a
/// grid of sum_w columns. Throws std::invalid_argument for a window outside the grid.
void blend_add_window(const BlendSum& sum, int64_t sum_w, const float* piece, int64_t piece_h,
                      int64_t piece_w, int64_t row_off, int64_t col_off, const float* wy,
                      const float* wx);

/// Adds a (n_points, n_frames, n_bands) block whose cell (p, f) is cell
/// points[p] * sum_frames + frames[f] of the sum, with weight weights[p]. Throws
/// std::invalid_argument for a point or frame index outside the sum.
void blend_add_points(const BlendSum& sum, int64_t sum_frames, const float* piece,
                      int64_t n_points, int64_t n_frames, const int64_t* points,
                      const int64_t* frames, const float* weights);

/// acc becomes acc / wsum per cell, NaN in every band where wsum is not above 0.
void blend_finish(const BlendSum& sum);

/// One chunk's share of a points blend: (n_points, n_frames, n_bands) values of the points
/// `points` (ascending, distinct) at the frames `frames` of the result, with one weight per
/// point.
struct PointShare {
    const float* values = nullptr;
    int64_t n_points = 0;
    const int64_t* points = nullptr;
    int64_t n_frames = 0;
    const int64_t* frames = nullptr;
    const float* weights = nullptr;
};

/// The blend of the shares in one pass: out, (n_points, n_frames, n_bands), becomes what
/// blend_add_points of each share in turn on a zero sum and then blend_finish leave, bit for
/// bit (each cell's sum is taken in share order); NaN where no share holds a cell. Throws
/// std::invalid_argument for a point or frame outside out, or points not ascending (the points
/// are checked as the blend runs: out is then left partly written).
void blend_point_shares(float* out, int64_t n_points, int64_t n_frames, int64_t n_bands,
                        const std::vector<PointShare>& shares);

}  // namespace klvr::codec
