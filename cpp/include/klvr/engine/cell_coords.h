#pragma once
/// Normalised spatial coordinates of grid cells: the one rule by which the encoder's coordinate
/// cache, the training pools, the decoders' window queries and the reader place a cell (a pixel,
/// or a block after a block reshape) on the network's spatial input.
///
/// Every coordinate is computed in double precision and rounded once to float32.

#include <algorithm>
#include <array>
#include <cstdint>

namespace klvr::engine {

/// Coordinate normalisation modes of a model's spatial input ("norm_mode").
enum class NormMode : int {
    kSphere = 0,       ///< unit sphere, (X, Y, Z) mapped from [-1, 1] to [0, 1]
    kSphereLocal = 1,  ///< unit sphere, each axis stretched over the grid's own extent
    kPlane = 2,        ///< geotransform plane, stretched over the grid's cell centres
    kPixel = 3,        ///< cell index: (index + 0.5) / cells along each axis
};

/// The mode numbered `norm_mode`; std::invalid_argument naming norm_mode outside 0 to 3.
NormMode norm_mode_from_int(int64_t norm_mode);

/// Spatial inputs of a mode: 2 (pixel, plane) or 3 (both sphere modes).
constexpr int cell_coord_dim(NormMode mode) {
    return mode == NormMode::kPixel || mode == NormMode::kPlane ? 2 : 3;
}

/// Pixel mode along one axis: the centre of cell `index` of `extent` cells, (index + 0.5) /
/// extent, clamped to [0, 1].
inline float pixel_centre(double index, double extent) {
    return static_cast<float>(std::clamp((index + 0.5) / extent, 0.0, 1.0));
}

/// The four geotransform items the rule reads, from the affine (a, b, c, d, e, f) of
/// x = a * column + b * row + c, y = d * column + e * row + f: rotation terms are not used.
struct GridGeo {
    double step_x = 1.0;    ///< a: x step from one column to the next
    double origin_x = 0.0;  ///< c: x of the left edge of column 0
    double step_y = -1.0;   ///< e: y step from one row to the next (negative when north is up)
    double origin_y = 0.0;  ///< f: y of the top edge of row 0
};

/// Normalisation of one grid, fixed when the model is encoded and stored with it.
struct CellNorm {
    NormMode mode = NormMode::kPixel;
    int64_t height = 0;  ///< cells per column of the grid (rows)
    int64_t width = 0;   ///< cells per row of the grid (columns)
    GridGeo geo;         ///< plane and sphere modes
    /// Plane: lon_min, lon_span, lat_min, lat_span. Local sphere: x_min, x_span, y_min, y_span,
    /// z_min, z_span. Unused otherwise.
    std::array<double, 6> params{};
};

/// Number of entries of CellNorm::params a mode uses: 4 (plane), 6 (local sphere) or 0.
constexpr int cell_norm_param_count(NormMode mode) {
    return mode == NormMode::kPlane ? 4 : mode == NormMode::kSphereLocal ? 6 : 0;
}

/// The normalisation of a height x width grid in `mode`: its extent over the cell centres (plane,
/// local sphere). Throws std::invalid_argument for a non-positive size or a geotransform item
/// that is not finite (in the modes that read it).
CellNorm make_cell_norm(NormMode mode, int64_t height, int64_t width, const GridGeo& geo);

/// Checks a normalisation read back from storage (sizes, finite items, positive spans).
void check_cell_norm(const CellNorm& norm);

/// Coordinates of the cells (row0 + i, col0 + j), i < n_rows, j < n_cols, row-major:
/// out[(i * n_cols + j) * cell_coord_dim(norm.mode) + k]. Cells may lie outside the grid.
/// Throws std::invalid_argument for negative counts.
void cell_coords(const CellNorm& norm, int64_t row0, int64_t col0, int64_t n_rows,
                 int64_t n_cols, float* out);

}  // namespace klvr::engine
