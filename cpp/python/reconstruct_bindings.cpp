// klvrkit._codec: reconstruction kernels. Argument checks, GIL release, exception mapping only.
#include "reconstruct_bindings.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "arrays.h"
#include "gil_release.h"
#include "klvr/codec/blend.h"
#include "klvr/codec/grid_residual.h"
#include "klvr/codec/point_route.h"
#include "klvr/codec/reconstruct.h"

namespace py = pybind11;

namespace klvr::python {
namespace {

// A C-contiguous array of exactly dtype T and ndim dimensions.
template <typename T>
py::array typed(const py::handle& obj, const char* name, py::ssize_t ndim) {
    // The dtype is settled first, then the rank. After this returns, a caller may cast data() to T
    // and read shape(0) to shape(ndim - 1) without further tests. The returned array holds a
    // reference, so it has to stay in scope as long as a raw pointer into it is in use.
    py::array arr = exact_array<T>(obj, name);
    require_ndim(arr, name, ndim);
    return arr;
}

// Throws unless every listed extent matches. The number of entries in `want` must equal the rank
// of `a`, which callers fix beforehand through typed(): with fewer entries the trailing axes would
// go unchecked.
void expect_shape(const py::array& a, const char* name, std::initializer_list<py::ssize_t> want) {
    bool same = true;
    py::ssize_t d = 0;
    // Once `same` is false the && skips the shape lookup and d stops advancing, which is why d is
    // set back to 0 before the message is built.
    for (py::ssize_t w : want) same = same && a.shape(d++) == w;
    if (same) return;
    std::string msg = "Argument '";
    msg += name;
    msg += "' must have shape (";
    d = 0;
    for (py::ssize_t w : want) {
        // The post-increment makes the test false only for the first extent, so {2, 3} prints as
        // "(2, 3)" with no leading comma.
        if (d++) msg += ", ";
        msg += std::to_string(w);
    }
    msg += "), got ";
    msg += shape_text(a);
    throw std::invalid_argument(msg);
}

// The (height, width) bool or uint8 nodata frame's bytes, or null for None; `holder` keeps the
// checked array alive.
const uint8_t* nodata_frame(const py::handle& nodata, py::ssize_t height, py::ssize_t width,
                            py::array& holder) {
    // A null pointer is how "no mask" reaches the kernels; `holder` is left untouched.
    if (nodata.is_none()) return nullptr;
    // The dtype is looked at only once the object is known to be an array, since
    // reinterpret_borrow checks nothing itself. Whatever is not a bool array falls to the uint8
    // branch, which then accepts or rejects it.
    if (py::isinstance<py::array>(nodata) &&
        py::reinterpret_borrow<py::array>(nodata).dtype().equal(py::dtype::of<bool>())) {
        holder = typed<bool>(nodata, "nodata", 2);
    } else {
        holder = typed<uint8_t>(nodata, "nodata", 2);
    }
    expect_shape(holder, "nodata", {height, width});
    // bool and uint8 elements both take one byte, so a single pointer type serves the two
    // branches. The pointer is valid only while the caller keeps `holder`.
    return static_cast<const uint8_t*>(holder.data());
}

// Checks every array and collects raw pointers while the GIL is held, then runs the kernel on
// plain C++ values. The window is a part of a larger chunk: values has the window's size, while
// the dense residuals and the mask have the chunk's.
void finish_window(const py::handle& values, const py::handle& mins, const py::handle& widths,
                   bool use_log, int64_t row_off, int64_t col_off, int64_t grid_h, int64_t grid_w,
                   const py::handle& nodata, const py::handle& dense, const py::handle& positions,
                   const py::handle& sparse_values) {
    py::array v = typed<float>(values, "values", 3);
    // The result is written into the caller's own array, so a read-only one is refused here with a
    // message that names the argument.
    if (!v.writeable()) throw std::invalid_argument("Argument 'values' must be writeable");
    py::array lo = typed<float>(mins, "mins", 1);
    py::array wd = typed<float>(widths, "widths", 1);
    // ValueRange stores one length for both pointers, so the two arrays must agree or one would be
    // read past its end.
    if (lo.shape(0) != wd.shape(0)) {
        throw std::invalid_argument("Arguments 'mins' and 'widths' differ in length");
    }
    // Height, width and band count come from the values array itself and cannot disagree with it;
    // only the offsets and the chunk size are taken from the caller.
    codec::WindowGeometry g{row_off, col_off, v.shape(0), v.shape(1), grid_h, grid_w, v.shape(2)};
    codec::ValueRange range{static_cast<const float*>(lo.data()),
                            static_cast<const float*>(wd.data()),
                            static_cast<size_t>(lo.shape(0)), use_log};
    codec::FrameResiduals res;
    // Declared outside the branches below because `res` and `mask` keep bare pointers into these
    // arrays. Moving a declaration into its if block could free the data before the kernel reads
    // it.
    py::array d, p, s, m;
    if (!dense.is_none()) {
        d = typed<float>(dense, "dense", 3);
        // The frame covers the whole chunk, not the window: a 16 x 16 window of a 256 x 256 chunk
        // still needs a 256 x 256 dense frame.
        expect_shape(d, "dense", {grid_h, grid_w, g.n_bands});
        res.dense = static_cast<const float*>(d.data());
    }
    // The comparison is true when exactly one of the two is None. Past this point, testing
    // positions alone is enough to know that both are there.
    if (positions.is_none() != sparse_values.is_none()) {
        throw std::invalid_argument("Arguments 'positions' and 'sparse_values' go together");
    }
    if (!positions.is_none()) {
        p = typed<int64_t>(positions, "positions", 1);
        s = typed<float>(sparse_values, "sparse_values", 1);
        // n_sparse is taken from positions and also bounds the reads of sparse_values, so entry i
        // of one must pair with entry i of the other.
        if (p.shape(0) != s.shape(0)) {
            throw std::invalid_argument("Arguments 'positions' and 'sparse_values' differ in length");
        }
        res.positions = static_cast<const int64_t*>(p.data());
        res.values = static_cast<const float*>(s.data());
        res.n_sparse = static_cast<size_t>(p.shape(0));
    }
    const uint8_t* mask = nodata_frame(nodata, grid_h, grid_w, m);
    float* out = static_cast<float*>(v.mutable_data());
    // The element count of the window decides whether giving up the GIL pays off. The lambda uses
    // only pointers and structs prepared above and touches no Python object.
    without_gil(worth_release(static_cast<size_t>(v.size())), [&] {
        codec::finish_window(out, g, range, res, mask);
    });
}

// The (acc, wsum) pair of a blend: float32, writeable, wsum shaped like acc without its band
// axis.
codec::BlendSum blend_sum(py::array& a, py::array& w, const py::handle& acc,
                          const py::handle& wsum, py::ssize_t ndim) {
    // `a` and `w` are output parameters: the returned BlendSum points into their buffers, so the
    // caller must declare them and keep them until its kernel call is over.
    a = typed<float>(acc, "acc", ndim);
    w = typed<float>(wsum, "wsum", ndim - 1);
    if (!a.writeable() || !w.writeable()) {
        throw std::invalid_argument("Arguments 'acc' and 'wsum' must be writeable");
    }
    // Compares only the axes before the bands. With ndim 3, acc (4, 5, 3) needs wsum (4, 5); with
    // ndim 2, acc (20, 3) needs wsum (20,).
    for (py::ssize_t d = 0; d < ndim - 1; ++d) {
        if (a.shape(d) != w.shape(d)) {
            throw std::invalid_argument("Argument 'wsum' must have the shape of 'acc' without "
                                        "its last axis, got " + shape_text(w) + " for " +
                                        shape_text(a));
        }
    }
    // The leading axes are flattened into one cell count: acc (4, 5, 3) gives 4 * 5 = 20 cells of
    // 3 bands. An empty axis gives 0 cells.
    int64_t cells = 1;
    for (py::ssize_t d = 0; d < ndim - 1; ++d) cells *= a.shape(d);
    return {static_cast<float*>(a.mutable_data()), static_cast<float*>(w.mutable_data()), cells,
            a.shape(ndim - 1)};
}

// Adds one rectangular piece to a running sum. Pieces may follow one another on the same acc and
// wsum, which hold weighted totals and not means until blend_finish divides them.
void blend_window(const py::handle& acc, const py::handle& wsum, const py::handle& piece,
                  int64_t row_off, int64_t col_off, const py::handle& wy, const py::handle& wx) {
    py::array a, w;
    codec::BlendSum sum = blend_sum(a, w, acc, wsum, 3);
    py::array p = typed<float>(piece, "piece", 3);
    py::array y = typed<float>(wy, "wy", 1);
    py::array x = typed<float>(wx, "wx", 1);
    // The weight vectors set the expected piece size: 8 row weights and 6 column weights on a
    // 3-band sum require a (8, 6, 3) piece. This keeps the kernel's reads of wy and wx inside
    // their arrays.
    expect_shape(p, "piece", {y.shape(0), x.shape(0), sum.n_bands});
    // BlendSum holds only the flattened cell count, and 20 cells could be 4 x 5 or 5 x 4. The row
    // length is passed separately so that a row and column can be turned into a cell.
    const int64_t sum_w = a.shape(1);
    without_gil(worth_release(static_cast<size_t>(p.size())), [&] {
        codec::blend_add_window(sum, sum_w, static_cast<const float*>(p.data()), y.shape(0),
                                x.shape(0), row_off, col_off, static_cast<const float*>(y.data()),
                                static_cast<const float*>(x.data()));
    });
}

// The counterpart of blend_window for scattered points: the cells are picked by index arrays
// instead of an offset, and one weight per point holds for all its frames.
void blend_points(const py::handle& acc, const py::handle& wsum, const py::handle& piece,
                  const py::handle& points, const py::handle& frames,
                  const py::handle& weights) {
    py::array a, w;
    codec::BlendSum sum = blend_sum(a, w, acc, wsum, 3);
    py::array p = typed<float>(piece, "piece", 3);
    py::array pt = typed<int64_t>(points, "points", 1);
    py::array fr = typed<int64_t>(frames, "frames", 1);
    py::array wt = typed<float>(weights, "weights", 1);
    // The index arrays define the first two axes of the piece, so 5 points and 2 frames on a
    // 3-band sum require (5, 2, 3).
    expect_shape(p, "piece", {pt.shape(0), fr.shape(0), sum.n_bands});
    expect_shape(wt, "weights", {pt.shape(0)});
    // The sum is laid out as points by frames, so the frame count is the row length needed to
    // locate a cell in the flattened sum.
    const int64_t sum_frames = a.shape(1);
    without_gil(worth_release(static_cast<size_t>(p.size())), [&] {
        codec::blend_add_points(sum, sum_frames, static_cast<const float*>(p.data()), pt.shape(0),
                                fr.shape(0), static_cast<const int64_t*>(pt.data()),
                                static_cast<const int64_t*>(fr.data()),
                                static_cast<const float*>(wt.data()));
    });
}

// Blends all shares in one call, without acc and wsum arrays on the Python side. The first loop
// validates and gathers every share under the GIL; nothing is written to `out` until the whole
// list has passed.
void blend_point_shares(const py::handle& out, const py::handle& shares) {
    py::array o = typed<float>(out, "out", 3);
    if (!o.writeable()) throw std::invalid_argument("Argument 'out' must be writeable");
    // Tested by hand because reinterpret_borrow below does not verify the type.
    if (!py::isinstance<py::list>(shares)) {
        throw py::type_error("Argument 'shares' must be a list of (values, points, frames, "
                             "weights) tuples, got " + type_name(shares));
    }
    auto items = py::reinterpret_borrow<py::list>(shares);
    // the arrays stay referenced while the GIL is released
    std::vector<py::array> keep;
    // Each PointShare is a set of bare pointers. They lead into the arrays held by `keep` and into
    // the vectors held by `frames`, so both must outlive the kernel call.
    std::vector<codec::PointShare> parts;
    std::vector<std::vector<int64_t>> frames;
    keep.reserve(4 * items.size());
    parts.reserve(items.size());
    frames.reserve(items.size());
    // Counts float values, bands included, and not cells: a (5, 2, 3) share adds 30. It serves
    // only to estimate the work.
    size_t cells = 0;
    for (const py::handle& item : items) {
        // The order matters: the length is asked for only once the item is known to be a tuple.
        if (!py::isinstance<py::tuple>(item) || py::len(item) != 4) {
            throw py::type_error("Argument 'shares' must hold (values, points, frames, weights) "
                                 "tuples, got " + type_name(item));
        }
        auto t = py::reinterpret_borrow<py::tuple>(item);
        py::array v = typed<float>(t[0], "values", 3);
        py::array pt = typed<int64_t>(t[1], "points", 1);
        py::array fr = typed<int64_t>(t[2], "frames", 1);
        py::array wt = typed<float>(t[3], "weights", 1);
        // Ties the share to its own index arrays and to the band count of `out`, so every share
        // has the same number of bands.
        expect_shape(v, "values", {pt.shape(0), fr.shape(0), o.shape(2)});
        expect_shape(wt, "weights", {pt.shape(0)});
        // the frames index the result as checked: copied, so that no other thread changes them
        frames.emplace_back(static_cast<const int64_t*>(fr.data()),
                            static_cast<const int64_t*>(fr.data()) + fr.shape(0));
        // frames.back() is the copy made just above, so this must follow the emplace_back. The
        // pointer leads to the inner vector's own buffer, which must not be resized afterwards.
        parts.push_back({static_cast<const float*>(v.data()), pt.shape(0),
                         static_cast<const int64_t*>(pt.data()), fr.shape(0),
                         frames.back().data(), static_cast<const float*>(wt.data())});
        cells += static_cast<size_t>(v.size());
        // The list is mutable, and another thread could drop an item once the GIL is released.
        // These extra references keep the buffers alive regardless.
        keep.insert(keep.end(), {v, pt, fr, wt});
    }
    float* dst = static_cast<float*>(o.mutable_data());
    // The larger of input and output size is used because the whole output is filled even where no
    // share reaches: an empty list with a (100, 10, 3) out counts 3000 values, not 0.
    without_gil(worth_release(std::max(cells, static_cast<size_t>(o.size()))), [&] {
        codec::blend_point_shares(dst, o.shape(0), o.shape(1), o.shape(2), parts);
    });
}

void blend_finish(const py::handle& acc, const py::handle& wsum) {
    py::array a, w;
    // Rank 2 here, against 3 in the functions that add pieces: position no longer matters for the
    // division, so the caller passes acc as (cells, bands) and wsum as (cells,).
    codec::BlendSum sum = blend_sum(a, w, acc, wsum, 2);
    without_gil(worth_release(static_cast<size_t>(a.size())), [&] {
        codec::blend_finish(sum);
    });
}

void add_residual_grid(const py::handle& values, const py::handle& frame,
                       const py::handle& rows, const py::handle& cols) {
    py::array v = typed<float>(values, "values", 3);
    if (!v.writeable()) throw std::invalid_argument("Argument 'values' must be writeable");
    py::array f = typed<float>(frame, "frame", 3);
    py::array r = typed<int64_t>(rows, "rows", 1);
    py::array c = typed<int64_t>(cols, "cols", 1);
    // The last entry is the array's own extent and matches by definition; only the row and column
    // counts are really tested. The band count is free.
    expect_shape(v, "values", {r.shape(0), c.shape(0), v.shape(2)});
    // The frame has its own height, width and band count, independent of values. rows and cols are
    // positions in this frame, and their lengths give the size of values.
    const codec::ResidualFrame rf{static_cast<const float*>(f.data()), f.shape(0), f.shape(1),
                                  f.shape(2)};
    float* out = static_cast<float*>(v.mutable_data());
    without_gil(worth_release(static_cast<size_t>(v.size())), [&] {
        codec::add_residual_grid(out, v.shape(0), v.shape(1), v.shape(2), rf,
                                 static_cast<const int64_t*>(r.data()),
                                 static_cast<const int64_t*>(c.data()));
    });
}

// (S, 4) int64 rows (e0, e1, c0, c1) of one axis's chunk spans.
std::vector<codec::AxisSpan> axis_spans(const py::handle& obj, const char* name) {
    // Copies the rows into structs, so the spans no longer depend on the numpy array when this
    // returns. An array with no rows gives an empty vector.
    py::array a = typed<int64_t>(obj, name, 2);
    if (a.shape(1) != 4) {
        throw std::invalid_argument(std::string("Argument '") + name +
                                    "' must have shape (S, 4), got " + shape_text(a));
    }
    std::vector<codec::AxisSpan> spans(static_cast<size_t>(a.shape(0)));
    const auto* v = static_cast<const int64_t*>(a.data());
    // Relies on the rows lying back to back, four values each. The row (0, 12, 0, 10) becomes a
    // span with extent [0, 12) and core [0, 10).
    for (size_t i = 0; i < spans.size(); ++i, v += 4) spans[i] = {v[0], v[1], v[2], v[3]};
    return spans;
}

// (K, 2) int64 rows (row span, column span) of the grid's boxes.
std::vector<codec::GridCell> grid_cells(const py::handle& obj) {
    py::array a = typed<int64_t>(obj, "cells", 2);
    if (a.shape(1) != 2) {
        throw std::invalid_argument("Argument 'cells' must have shape (K, 2), got " +
                                    shape_text(a));
    }
    std::vector<codec::GridCell> cells(static_cast<size_t>(a.shape(0)));
    const auto* v = static_cast<const int64_t*>(a.data());
    // Same walk as in axis_spans with two values per row. The order is kept, because the position
    // in this vector is the box number.
    for (size_t k = 0; k < cells.size(); ++k, v += 2) cells[k] = {v[0], v[1]};
    return cells;
}

// (N, 2) float64 map points (x, y).
py::array map_points(const py::handle& xy) {
    py::array p = typed<double>(xy, "xy", 2);
    // The kernels read x and y as adjacent pairs, so exactly two columns are needed. Zero points
    // are accepted.
    if (p.shape(1) != 2) {
        throw std::invalid_argument("Argument 'xy' must have shape (N, 2), got " + shape_text(p));
    }
    return p;
}

// The inverse of the pixel-to-map (a, b, c, d, e, f) over a height x width image.
codec::MapToPixel map_to_pixel(const std::vector<double>& transform, int64_t height,
                               int64_t width) {
    if (transform.size() != 6) {
        throw std::invalid_argument("Argument 'transform' must hold 6 values (a, b, c, d, e, f), "
                                    "got " + std::to_string(transform.size()));
    }
    const double a = transform[0], b = transform[1], c = transform[2];
    const double d = transform[3], e = transform[4], f = transform[5];
    // The determinant of the linear part of x = a * col + b * row + c, y = d * col + e * row + f.
    // With (10, 0, 500, 0, -10, 900) it is -100, and the point (525, 885) inverts to column 2.5,
    // row 1.5, which is pixel row 1, column 2.
    const double det = a * e - b * d;
    // A zero determinant means the transform flattens the image onto a line or a point, so no
    // inverse exists and the division by det would be meaningless.
    if (det == 0) throw std::invalid_argument("Argument 'transform' has determinant 0");
    if (height < 0 || width < 0) {
        throw std::invalid_argument("image of " + std::to_string(height) + " x " +
                                    std::to_string(width) + " pixels");
    }
    // The order differs from the argument's: each map axis starts with its offset, c before a and
    // b, then f before d and e. Swapping entries would still compile, as they are all doubles.
    return {c, a, b, f, d, e, det, height, width};
}

py::tuple points_to_pixels(const py::handle& xy, const std::vector<double>& transform,
                           int64_t height, int64_t width) {
    py::array p = map_points(xy);
    const codec::MapToPixel t = map_to_pixel(transform, height, width);
    const int64_t n = p.shape(0);
    // New numpy arrays start uninitialised; the kernel has to write all n entries of both. They
    // are created here because allocation needs the GIL.
    py::array_t<int64_t> rows(n), cols(n);
    const auto* points = static_cast<const double*>(p.data());
    int64_t* r = rows.mutable_data();
    int64_t* c = cols.mutable_data();
    without_gil(worth_release(static_cast<size_t>(n)),
                [&] { codec::map_points_to_pixels(points, n, t, r, c); });
    return py::make_tuple(rows, cols);
}

// Works in two passes. Building the router finds how many entries each box gets, then fill()
// writes them into arrays of exactly that size. The GIL is taken back in between to allocate these
// arrays.
py::tuple route_points(const py::handle& xy, const std::vector<double>& transform,
                       int64_t height, int64_t width, const py::handle& row_spans,
                       const py::handle& col_spans, const py::handle& cells) {
    py::array p = map_points(xy);
    const codec::MapToPixel t = map_to_pixel(transform, height, width);
    std::vector<codec::AxisSpan> rs = axis_spans(row_spans, "row_spans");
    std::vector<codec::AxisSpan> cs = axis_spans(col_spans, "col_spans");
    // Read once under the GIL, so the lambda below does not go back to the Python handle. None is
    // kept apart from an empty array, which selects no boxes at all.
    const bool every_cell = cells.is_none();
    const std::vector<codec::GridCell> boxes =
        every_cell ? std::vector<codec::GridCell>() : grid_cells(cells);
    const int64_t n = p.shape(0);
    // One decision, based on the number of input points, is used for both passes.
    const bool release = worth_release(static_cast<size_t>(n));
    // optional allows the router to be constructed inside the lambda and still be used after it.
    std::optional<codec::PointRouter> router;
    without_gil(release, [&] {
        const auto* points = static_cast<const double*>(p.data());
        if (every_cell) {
            // The spans are moved into the router, so rs and cs must not be read from here on.
            router.emplace(points, n, t, std::move(rs), std::move(cs));
        } else {
            router.emplace(points, n, t, std::move(rs), std::move(cs), boxes);
        }
    });
    // Running offsets with one entry more than there are boxes. Boxes with 4, 0 and 2 points give
    // [0, 4, 4, 6]; an empty box shows as two equal neighbours, and the last entry is the total of
    // 6.
    const std::vector<int64_t>& starts = router->starts();
    // The total can differ from n: a point in no box is dropped, and a point in several
    // overlapping extents has one entry in each.
    const auto total = static_cast<py::ssize_t>(starts.back());
    py::array_t<int64_t> start_arr(static_cast<py::ssize_t>(starts.size()));
    // Copied because `starts` refers to a vector inside the router, which is destroyed when this
    // function returns.
    std::copy(starts.begin(), starts.end(), start_arr.mutable_data());
    py::array_t<int64_t> points(total), local_rows(total), local_cols(total);
    py::array_t<float> weights(total);
    // The four arrays are parallel: entry i of each describes the same point in the same box. `p`
    // is still in scope here, so the input points stay alive through this pass too.
    without_gil(release, [&] {
        router->fill(points.mutable_data(), local_rows.mutable_data(), local_cols.mutable_data(),
                     weights.mutable_data());
    });
    return py::make_tuple(start_arr, points, local_rows, local_cols, weights);
}

py::array halo_weights(const py::handle& idx, int64_t core_start, int64_t core_end,
                       int64_t ext_start, int64_t ext_end) {
    const auto at = contiguous_array<int64_t>(idx, "idx");
    const auto n = static_cast<size_t>(at.size());
    // The result is one-dimensional with one weight per index, in the order of idx.
    py::array_t<float> out(static_cast<py::ssize_t>(n));
    float* dst = out.mutable_data();
    // The extent comes first in AxisSpan, as in the rows that axis_spans reads, while the Python
    // arguments name the core first. All four are int64, so a mix-up would not be caught by the
    // compiler.
    const codec::AxisSpan span{ext_start, ext_end, core_start, core_end};
    without_gil(worth_release(n), [&] { codec::halo_weights(at.data(), n, span, dst); });
    return out;
}

// Does the masking and the residual step in one pass over values. It writes in place, and each of
// the two inputs can be left out on its own.
void correct_grid(const py::handle& values, const py::handle& nodata, const py::handle& frame,
                  const py::handle& rows, const py::handle& cols) {
    py::array v = typed<float>(values, "values", 3);
    if (!v.writeable()) throw std::invalid_argument("Argument 'values' must be writeable");
    py::array r = typed<int64_t>(rows, "rows", 1);
    py::array c = typed<int64_t>(cols, "cols", 1);
    expect_shape(v, "values", {r.shape(0), c.shape(0), v.shape(2)});
    py::array m, f;
    // The mask has the size of the sampled values, len(rows) x len(cols), unlike in finish_window,
    // where it covers the whole chunk. Only the residual frame is looked up through rows and cols.
    const uint8_t* mask = nodata_frame(nodata, r.shape(0), c.shape(0), m);
    codec::ResidualFrame rf;
    // `f` is declared outside this block because `rf` points into its buffer until the kernel is
    // done.
    if (!frame.is_none()) {
        f = typed<float>(frame, "frame", 3);
        rf = {static_cast<const float*>(f.data()), f.shape(0), f.shape(1), f.shape(2)};
    }
    float* out = static_cast<float*>(v.mutable_data());
    without_gil(worth_release(static_cast<size_t>(v.size())), [&] {
        // A null pointer, not an empty ResidualFrame, tells the kernel that there are no
        // residuals. is_none() only compares addresses, so it needs no GIL.
        codec::correct_grid(out, v.shape(0), v.shape(1), v.shape(2), mask,
                            frame.is_none() ? nullptr : &rf, static_cast<const int64_t*>(r.data()),
                            static_cast<const int64_t*>(c.data()));
    });
}

py::array point_time_coords(const py::handle& x, const py::handle& y, const py::handle& times) {
    py::array xa = typed<float>(x, "x", 1);
    py::array ya = typed<float>(y, "y", 1);
    py::array ta = typed<float>(times, "times", 1);
    // x and y are read in pairs, one per point. times is independent and may have another length.
    if (xa.shape(0) != ya.shape(0)) {
        throw std::invalid_argument("Arguments 'x' and 'y' differ in length: " + shape_text(xa) +
                                    " and " + shape_text(ya));
    }
    const auto n = static_cast<size_t>(xa.shape(0));
    const auto n_times = static_cast<size_t>(ta.shape(0));
    // One row per point and time: 2 points at 3 times give 6 rows, and row 1 * 3 + 2 = 5 holds
    // (x[1], y[1], times[2]). No points or no times gives an empty (0, 3) array.
    py::array_t<float> out({static_cast<py::ssize_t>(n * n_times), py::ssize_t{3}});
    float* dst = out.mutable_data();
    without_gil(worth_release(3 * n * n_times), [&] {
        codec::point_time_coords(static_cast<const float*>(xa.data()),
                                 static_cast<const float*>(ya.data()), n,
                                 static_cast<const float*>(ta.data()), n_times, dst);
    });
    return out;
}

// Unlike in point_time_coords, x and y are the two axes of a grid and may differ in length, and
// there is a single time for all cells.
py::array grid_time_coords(const py::handle& x, const py::handle& y, float t) {
    py::array xa = typed<float>(x, "x", 1);
    py::array ya = typed<float>(y, "y", 1);
    const auto n_x = static_cast<size_t>(xa.shape(0));
    const auto n_y = static_cast<size_t>(ya.shape(0));
    // Rows come first, so the y count leads although x is the first argument: 4 x values and 2 y
    // values give (2, 4, 3).
    py::array_t<float> out({static_cast<py::ssize_t>(n_y), static_cast<py::ssize_t>(n_x),
                            py::ssize_t{3}});
    float* dst = out.mutable_data();
    without_gil(worth_release(3 * n_x * n_y), [&] {
        codec::grid_time_coords(static_cast<const float*>(xa.data()), n_x,
                                static_cast<const float*>(ya.data()), n_y, t, dst);
    });
    return out;
}

}  // namespace

// The functions take plain handles, so pybind11 converts no array on the way in. That matters for
// the in-place kernels, where a silently converted copy would receive the result. pybind11 turns
// std::invalid_argument into ValueError and py::type_error into TypeError. The py::arg names must
// follow the order of the C++ parameters.
void bind_reconstruct(py::module_& m) {
    m.def("finish_window", &finish_window, py::arg("values"), py::arg("mins"), py::arg("widths"),
          py::arg("use_log"), py::arg("row_off"), py::arg("col_off"), py::arg("grid_h"),
          py::arg("grid_w"), py::arg("nodata"), py::arg("dense"), py::arg("positions"),
          py::arg("sparse_values"),
          "In place on a decoded (height, width, bands) float32 window at (row_off, col_off) of "
          "a grid_h x grid_w chunk: value * widths + mins, expm1 when use_log, plus the dense "
          "(grid_h, grid_w, bands) residual frame or the sparse (positions, sparse_values) "
          "outliers, NaN where the (grid_h, grid_w) nodata frame is set.");
    m.def("blend_window", &blend_window, py::arg("acc"), py::arg("wsum"), py::arg("piece"),
          py::arg("row_off"), py::arg("col_off"), py::arg("wy"), py::arg("wx"),
          "Add a (h, w, bands) float32 piece at (row_off, col_off) of the (H, W, bands) acc and "
          "(H, W) wsum with weights wy[i] * wx[j]; a pixel with a non-finite band weighs 0.");
    m.def("blend_points", &blend_points, py::arg("acc"), py::arg("wsum"), py::arg("piece"),
          py::arg("points"), py::arg("frames"), py::arg("weights"),
          "Add a (k, f, bands) float32 piece to cells (points[p], frames[j]) of the (N, F, bands) "
          "acc and (N, F) wsum with weights[p]; points must be distinct; a cell with a "
          "non-finite band weighs 0.");
    m.def("add_residual_grid", &add_residual_grid, py::arg("values"), py::arg("frame"),
          py::arg("rows"), py::arg("cols"),
          "In place on (len(rows), len(cols), bands) float32 values: add the (H, W, bands or 1) "
          "float32 residual frame sampled at rows x cols (int64, inside the frame).");
    m.def("points_to_pixels", &points_to_pixels, py::arg("xy"), py::arg("transform"),
          py::arg("height"), py::arg("width"),
          "The pixels (rows, cols), int64, of (N, 2) float64 map points (x, y) under the "
          "pixel-to-map transform (a, b, c, d, e, f) of a height x width image: the floor of "
          "each fractional row and column, -1 for both where the point lies outside the image "
          "or is not finite. The rule route_points finds pixels by.");
    // arg_v adds the text shown for the default in the generated signature; the default itself is
    // None, the every-cell case.
    m.def("route_points", &route_points, py::arg("xy"), py::arg("transform"),
          py::arg("height"), py::arg("width"), py::arg("row_spans"), py::arg("col_spans"),
          py::arg_v("cells", py::none(), "None"),
          "Route (N, 2) float64 map points (x, y) to the chunks of a grid: transform is the "
          "pixel-to-map (a, b, c, d, e, f) of a height x width image, row_spans and col_spans "
          "the (S, 4) int64 rows (e0, e1, c0, c1) of each axis's chunk extents and cores in "
          "ascending order (they need not cover the image), cells the (K, 2) int64 (row span, "
          "column span) of the grid's chunks in ascending order, box k being cells[k]; None "
          "for every cell, cell (i, j) being box i * len(col_spans) + j. Returns (starts, "
          "points, local_rows, local_cols, weights): box k's points (ascending) are entries "
          "starts[k]:starts[k + 1], with their row and column in its extent and their float32 "
          "halo blend weights.");
    m.def("halo_weights", &halo_weights, py::arg("idx"), py::arg("core_start"),
          py::arg("core_end"), py::arg("ext_start"), py::arg("ext_end"),
          "float32 blend weight of each int64 global index along one axis, as route_points "
          "weighs it: 1 in the core [core_start, core_end), a linear ramp down across the halo "
          "to the edges of the extent [ext_start, ext_end) (above 0 everywhere in it), 0 "
          "outside. A side where the extent stops at the core (an image border) keeps 1 up to "
          "the edge. ValueError unless 0 <= ext_start <= core_start <= core_end <= ext_end.");
    m.def("correct_grid", &correct_grid, py::arg("values"), py::arg("nodata"),
          py::arg("frame"), py::arg("rows"), py::arg("cols"),
          "In place on (len(rows), len(cols), bands) float32 values: NaN in every band where "
          "the (len(rows), len(cols)) bool or uint8 nodata is set, elsewhere plus the "
          "(H, W, bands or 1) float32 residual frame sampled at rows x cols (int64, inside "
          "the frame); nodata or frame may be None.");
    m.def("point_time_coords", &point_time_coords, py::arg("x"), py::arg("y"), py::arg("times"),
          "The (len(x) * len(times), 3) float32 decoder coordinates of points (x, y) at every "
          "time, point-major: row p * len(times) + k is (x[p], y[p], times[k]).");
    m.def("grid_time_coords", &grid_time_coords, py::arg("x"), py::arg("y"), py::arg("t"),
          "The (len(y), len(x), 3) float32 decoder coordinates of the grid of rows y and "
          "columns x at time t: cell (i, j) is (x[j], y[i], t).");
    m.def("blend_point_shares", &blend_point_shares, py::arg("out"), py::arg("shares"),
          "Fill the (N, F, bands) float32 out with the weighted mean of a list of shares "
          "(values, points, frames, weights): (k, f, bands) float32 values of the ascending "
          "int64 points at the int64 frames, float32 weights; each cell summed in list order "
          "as blend_points on a zero sum and then blend_finish would, NaN where no share holds "
          "it; a cell with a non-finite band weighs 0.");
    // The closing step after the blend_window or blend_points calls. A cell that got 4 with weight
    // 1 and 8 with weight 3 holds acc 28 and wsum 4, and becomes 7. Afterwards acc holds means, so
    // adding further pieces to it would mix means with weighted sums.
    m.def("blend_finish", &blend_finish, py::arg("acc"), py::arg("wsum"),
          "In place on a (cells, bands) acc: acc / wsum per cell, NaN where wsum is not above 0.");
}

}  // namespace klvr::python
