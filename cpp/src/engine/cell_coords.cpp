/*
 * Turns a window of raster cells into the normalised float coordinates of their centres, two per
 * cell for the pixel and plane modes and three for the sphere modes. The work is split in two:
 * make_cell_norm derives minimum and span pairs from the whole grid, and cell_coords applies them
 * to the window asked for. Since the parameters describe the grid and not the window, a cell gets
 * the same coordinates whichever window it is read through. cell_coords checks the CellNorm again
 * before using it, so one that was filled in or restored elsewhere meets the same rules as one
 * built here.
 */
#include "klvr/engine/cell_coords.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "klvr/util/parallel.h"

namespace klvr::engine {

namespace {

// Added to a span so that it stays positive when the grid has a single row or column: the division
// is then 0 / 1e-6 = 0 and not 0 / 0.
constexpr double kSpanEpsilon = 1e-6;
constexpr double kDegToRad = std::numbers::pi / 180.0;

// Pixel mode works from height and width alone, so its geotransform is neither read nor checked.
bool reads_geo(NormMode mode) { return mode != NormMode::kPixel; }

// Centre of cell `index` along one axis, in the geotransform's units.
double centre(double origin, double step, double index) { return origin + (index + 0.5) * step; }

// The unit-sphere point under a centre given in degrees, split into its row and column factors:
// X = cos_lat * cos_lon, Y = cos_lat * sin_lon, Z = sin_lat.
struct Trig {
    double c = 0.0, s = 0.0;
};
Trig trig_deg(double degrees) {
    const double r = degrees * kDegToRad;
    return {std::cos(r), std::sin(r)};
}

void check_size(int64_t height, int64_t width) {
    if (height <= 0 || width <= 0) {
        throw std::invalid_argument("cell grid must have positive height and width, got " +
                                    std::to_string(height) + " x " + std::to_string(width));
    }
}

// Finite is the only demand. A negative step passes, and make_cell_norm orders the two ends with
// min and max to allow for it.
void check_geo(const GridGeo& g) {
    const double items[] = {g.step_x, g.origin_x, g.step_y, g.origin_y};
    const char* names[] = {"item 0 (x step)", "item 2 (x origin)", "item 4 (y step)",
                           "item 5 (y origin)"};
    for (int i = 0; i < 4; ++i) {
        if (!std::isfinite(items[i])) {
            throw std::invalid_argument(std::string("geotransform ") + names[i] + " is not finite");
        }
    }
}

// Smallest and largest of a * b over a in [a_lo, a_hi] and b in [b_lo, b_hi]: the product is
// bilinear and rounding is monotone, so the extremes over a grid of such products are corner
// products.
std::pair<double, double> product_range(double a_lo, double a_hi, double b_lo, double b_hi) {
    // With a in [0.5, 1] and b in [-1, 0.2] the corners are -0.5, 0.1, -1 and 0.2, giving {-1,
    // 0.2}. All four are needed because the signs decide which corner is extreme.
    const double p[] = {a_lo * b_lo, a_lo * b_hi, a_hi * b_lo, a_hi * b_hi};
    return {*std::min_element(p, p + 4), *std::max_element(p, p + 4)};
}

}  // namespace

// The range test comes before the cast, so no value outside 0 to 3 becomes a NormMode here. The
// other functions also pass an existing mode through it, since an enum can hold a number that
// names no mode.
NormMode norm_mode_from_int(int64_t norm_mode) {
    if (norm_mode < 0 || norm_mode > 3) {
        throw std::invalid_argument("norm_mode must be 0, 1, 2 or 3, got " + std::to_string(norm_mode));
    }
    return static_cast<NormMode>(norm_mode);
}

// params holds pairs, the minimum at an even index and the span at the next odd one, in the order
// x, y, z. Modes other than plane and local sphere need no derived values and leave params as
// CellNorm initialises it.
CellNorm make_cell_norm(NormMode mode, int64_t height, int64_t width, const GridGeo& geo) {
    (void)norm_mode_from_int(static_cast<int>(mode));
    check_size(height, width);
    if (reads_geo(mode)) check_geo(geo);
    CellNorm n;
    n.mode = mode;
    n.height = height;
    n.width = width;
    n.geo = geo;
    const double h = static_cast<double>(height), w = static_cast<double>(width);
    if (mode == NormMode::kPlane) {
        const double x0 = centre(geo.origin_x, geo.step_x, 0.0);
        const double x1 = centre(geo.origin_x, geo.step_x, w - 1.0);
        const double y0 = centre(geo.origin_y, geo.step_y, 0.0);
        const double y1 = centre(geo.origin_y, geo.step_y, h - 1.0);
        // The difference is taken before the epsilon is added; added to a large map coordinate
        // first, 1e-6 could be lost to rounding. For origin 100, step -10 and width 4 the end
        // centres are 95 and 65, so the pair is 65 and 30.000001.
        n.params = {std::min(x0, x1), (std::max(x0, x1) - std::min(x0, x1)) + kSpanEpsilon,
                    std::min(y0, y1), (std::max(y0, y1) - std::min(y0, y1)) + kSpanEpsilon, 0.0, 0.0};
    } else if (mode == NormMode::kSphereLocal) {
        // Factor ranges over the grid's rows (latitude) and columns (longitude).
        double clat_lo = INFINITY, clat_hi = -INFINITY, slat_lo = INFINITY, slat_hi = -INFINITY;
        // Every row is visited because sine and cosine are not monotone: for centres at -10, 0 and
        // 10 degrees the largest cosine is in the middle, not at an end.
        for (int64_t r = 0; r < height; ++r) {
            const Trig t = trig_deg(centre(geo.origin_y, geo.step_y, static_cast<double>(r)));
            clat_lo = std::min(clat_lo, t.c), clat_hi = std::max(clat_hi, t.c);
            slat_lo = std::min(slat_lo, t.s), slat_hi = std::max(slat_hi, t.s);
        }
        double clon_lo = INFINITY, clon_hi = -INFINITY, slon_lo = INFINITY, slon_hi = -INFINITY;
        for (int64_t c = 0; c < width; ++c) {
            const Trig t = trig_deg(centre(geo.origin_x, geo.step_x, static_cast<double>(c)));
            clon_lo = std::min(clon_lo, t.c), clon_hi = std::max(clon_hi, t.c);
            slon_lo = std::min(slon_lo, t.s), slon_hi = std::max(slon_hi, t.s);
        }
        // Combining factor ranges costs height + width evaluations where a scan of the cells would
        // cost height * width. Z has no longitude factor, so the sine range of the latitudes
        // serves directly.
        const auto [x_lo, x_hi] = product_range(clat_lo, clat_hi, clon_lo, clon_hi);
        const auto [y_lo, y_hi] = product_range(clat_lo, clat_hi, slon_lo, slon_hi);
        n.params = {x_lo, (x_hi - x_lo) + kSpanEpsilon, y_lo, (y_hi - y_lo) + kSpanEpsilon,
                    slat_lo, (slat_hi - slat_lo) + kSpanEpsilon};
    }
    return n;
}

void check_cell_norm(const CellNorm& n) {
    (void)norm_mode_from_int(static_cast<int>(n.mode));
    check_size(n.height, n.width);
    if (reads_geo(n.mode)) check_geo(n.geo);
    const int count = cell_norm_param_count(n.mode);
    for (int i = 0; i < count; ++i) {
        // Odd indices are spans, which cell_coords divides by, hence the extra demand that they
        // exceed zero.
        if (!std::isfinite(n.params[i]) || (i % 2 == 1 && !(n.params[i] > 0.0))) {
            throw std::invalid_argument("cell normalisation parameter " + std::to_string(i) + " is " +
                                        std::to_string(n.params[i]) +
                                        (i % 2 ? ", expected a positive finite span" : ", expected a finite value"));
        }
    }
}

// out receives n_rows * n_cols * dim floats, row by row with a cell's values side by side. The
// window is not required to lie inside the grid.
void cell_coords(const CellNorm& n, int64_t row0, int64_t col0, int64_t n_rows, int64_t n_cols,
                 float* out) {
    check_cell_norm(n);
    if (n_rows < 0 || n_cols < 0) {
        throw std::invalid_argument("cell window must have non-negative size, got " +
                                    std::to_string(n_rows) + " x " + std::to_string(n_cols));
    }
    // Placed after the checks, so an empty window with a bad CellNorm still throws; otherwise out
    // is left untouched.
    if (n_rows == 0 || n_cols == 0) return;
    const int dim = cell_coord_dim(n.mode);
    const auto rows = static_cast<size_t>(n_rows), cols = static_cast<size_t>(n_cols);
    const GridGeo& g = n.geo;
    const auto& p = n.params;
    const double h = static_cast<double>(n.height), w = static_cast<double>(n.width);
    // The clamp absorbs rounding at the edges and also pins cells outside the grid's range to 0 or
    // 1.
    auto unit = [](double v) { return static_cast<float>(std::clamp(v, 0.0, 1.0)); };
    // The sum is formed in double, so a large row0 cannot overflow int64_t.
    auto row_at = [&](size_t i) { return static_cast<double>(row0) + static_cast<double>(i); };
    auto col_at = [&](size_t j) { return static_cast<double>(col0) + static_cast<double>(j); };

    if (dim == 2) {
        // Pixel and plane: x depends on the column only, y on the row only.
        std::vector<float> xs(cols), ys(rows);
        const bool pixel = n.mode == NormMode::kPixel;
        for (size_t j = 0; j < cols; ++j) {
            xs[j] = pixel ? pixel_centre(col_at(j), w) : unit((centre(g.origin_x, g.step_x, col_at(j)) - p[0]) / p[1]);
        }
        for (size_t i = 0; i < rows; ++i) {
            ys[i] = pixel ? pixel_centre(row_at(i), h) : unit((centre(g.origin_y, g.step_y, row_at(i)) - p[2]) / p[3]);
        }
        // Each row owns its own slice of out, so ranges can be filled in any order. With 5
        // columns, row 2 starts at float 20.
        util::for_range(rows, 1, [&](size_t first, size_t end) {
            for (size_t i = first; i != end; ++i) {
                float* o = out + i * cols * 2;
                for (size_t j = 0; j < cols; ++j, o += 2) o[0] = xs[j], o[1] = ys[i];
            }
        });
        return;
    }

    // Sphere: the point's factors, cos and sin of the row's latitude and the column's longitude.
    std::vector<Trig> lat(rows), lon(cols);
    // Trigonometry is done per row and per column, not per cell: a 1000 x 1000 window takes 2000
    // calls of trig_deg.
    for (size_t i = 0; i < rows; ++i) lat[i] = trig_deg(centre(g.origin_y, g.step_y, row_at(i)));
    for (size_t j = 0; j < cols; ++j) lon[j] = trig_deg(centre(g.origin_x, g.step_x, col_at(j)));
    const bool local = n.mode == NormMode::kSphereLocal;
    // k picks the pair p[2k], p[2k + 1], so k = 2 reads p[4] and p[5]. The non-local sphere maps
    // the fixed range -1 to 1 instead: -1 gives 0, 0 gives 0.5 and 1 gives 1.
    auto axis = [&](double v, int k) {
        return local ? unit((v - p[2 * k]) / p[2 * k + 1]) : static_cast<float>((v + 1.0) * 0.5);
    };
    util::for_range(rows, 1, [&](size_t first, size_t end) {
        for (size_t i = first; i != end; ++i) {
            float* o = out + i * cols * 3;
            const float z = axis(lat[i].s, 2);
            for (size_t j = 0; j < cols; ++j, o += 3) {
                o[0] = axis(lat[i].c * lon[j].c, 0);
                o[1] = axis(lat[i].c * lon[j].s, 1);
                o[2] = z;
            }
        }
    });
}

}  // namespace klvr::engine
