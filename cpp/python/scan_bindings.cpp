// Bindings only: argument checks, GIL release; the kernels live in klvr/codec/error_scan.h.
#include "scan_bindings.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "arrays.h"
#include "gil_release.h"
#include "klvr/codec/error_scan.h"
#include "klvr/codec/row_prep.h"

namespace py = pybind11;
namespace kc = klvr::codec;
using klvr::python::without_gil;

namespace {

// Gives Python access to the codec's error-scan and row-preparation kernels through NumPy arrays.
// Each entry point checks its arguments while the GIL is held, runs its kernel on raw pointers
// inside without_gil, and builds the Python result once the GIL is back. The arrays stay in local
// variables, so their buffers outlive the kernel call. to_array and sums_array copy result vectors
// into new arrays, while screen_rows changes its arguments in place and returns nothing.
// bind_error_scan registers the functions on the module, and no state is kept between calls.
template <typename T>
py::array_t<T> to_array(const std::vector<T>& v) {
    py::array_t<T> out(static_cast<py::ssize_t>(v.size()));
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes; the result is then an array of length 0.
    if (!v.empty()) std::memcpy(out.mutable_data(), v.data(), v.size() * sizeof(T));
    return out;
}

// Packs the four per-band vectors into one (4, nb) array, one row each in the order squared,
// absolute, largest, count. The row length comes from sse alone, so all four vectors must be
// equally long.
py::array_t<double> sums_array(const kc::BandErrors& e) {
    const auto nb = static_cast<py::ssize_t>(e.sse.size());
    py::array_t<double> out({py::ssize_t{4}, nb});
    double* d = out.mutable_data();
    for (const auto* part : {&e.sse, &e.sae, &e.max, &e.count}) {
        std::memcpy(d, part->data(), sizeof(double) * part->size());
        // Steps to the next row of the C-ordered output: with 3 bands the rows start at elements
        // 0, 3, 6 and 9.
        d += nb;
    }
    return out;
}

// Accepts an empty window such as [5, 5) and rejects [-1, 3) or [5, 4). Once it has passed, both
// bounds are non-negative, which the casts to uint64_t in scan_window depend on.
void check_window(int64_t start, int64_t end) {
    if (start < 0 || end < start) {
        throw std::invalid_argument("window [" + std::to_string(start) + ", " + std::to_string(end) +
                                    ") must satisfy 0 <= start <= end");
    }
}

// Collects the marked rows of a window together with their coordinates. Only the bounds that can
// be judged without the kernel are checked here; the lengths of cells and times are handed over
// with their pointers.
py::tuple scan_window(const py::handle& mask_obj, int64_t start, int64_t end,
                      const py::handle& cells_obj, const py::handle& times_obj) {
    check_window(start, end);
    const auto mask = klvr::python::exact_array<bool>(mask_obj, "mask");
    const auto cells = klvr::python::exact_array<float>(cells_obj, "cells");
    klvr::python::require_ndim(cells, "cells", 2);
    const auto times = klvr::python::flat_array<float>(times_obj, "times");
    // Must follow check_window, because a negative end would turn into a huge unsigned number. An
    // end equal to the mask's size is allowed, as the window excludes its end.
    if (static_cast<uint64_t>(end) > static_cast<uint64_t>(mask.size())) {
        throw std::invalid_argument("window end " + std::to_string(end) + " is beyond the mask's " +
                                    std::to_string(mask.size()) + " entries");
    }
    const int dim = static_cast<int>(cells.shape(1));
    const kc::ScanWindow w = without_gil(true, [&] {
        return kc::scan_window(mask.data(), static_cast<uint64_t>(start), static_cast<uint64_t>(end),
                               cells.data(), dim, static_cast<uint64_t>(cells.shape(0)), times.data(),
                               static_cast<uint64_t>(times.size()));
    });
    // One line per row found, holding the cell's dim coordinates and then the time. Five rows with
    // dim 2 give shape (5, 3), so w.coords has to hold exactly 15 floats for the copy below.
    py::array_t<float> coords({static_cast<py::ssize_t>(w.rows.size()), static_cast<py::ssize_t>(dim + 1)});
    if (!w.coords.empty()) std::memcpy(coords.mutable_data(), w.coords.data(), w.coords.size() * sizeof(float));
    return py::make_tuple(to_array(w.rows), coords);
}

// Checks a float32 parameter that needs one entry per column. The name is passed in so that the
// error tells the caller which of offset, pred_scale and value_scale was wrong.
py::array_t<float> column_vector(const py::handle& obj, const char* name, int n_cols) {
    auto a = klvr::python::flat_array<float>(obj, name);
    if (a.size() != n_cols) {
        throw std::invalid_argument(std::string("Argument '") + name + "' must hold " + std::to_string(n_cols) +
                                    " values (one per column), got " + std::to_string(a.size()));
    }
    return a;
}

// Validates every array against the column count of pred, bundles the raw pointers into the
// kernel's structs, and splits the result into a tuple. The targets come from values, from source,
// or from both being passed on; at least one must be given.
py::tuple scan_errors(const py::handle& rows_obj, const py::handle& pred_obj, const py::handle& values_obj,
                      int n_bands, const py::handle& offset_obj, const py::handle& pred_scale_obj,
                      const py::handle& value_scale_obj, const py::handle& threshold_obj, bool compact,
                      bool use_log, const py::handle& source_obj, const py::handle& grid_obj, double margin) {
    const auto rows = klvr::python::flat_array<int64_t>(rows_obj, "rows");
    const auto pred = klvr::python::exact_array<float>(pred_obj, "pred");
    klvr::python::require_ndim(pred, "pred", 2);
    const int n_cols = static_cast<int>(pred.shape(1));
    // The kernel gets a single row count, taken from rows, so pred must match it or the kernel
    // would read past its end.
    if (pred.shape(0) != rows.size()) {
        throw std::invalid_argument("pred must have one row per scanned row (" + std::to_string(rows.size()) +
                                    "), got " + klvr::python::shape_text(pred));
    }
    // These defaults stand when values is None: the kernel then gets a null pointer, zero value
    // rows and f16 false.
    py::array values;
    bool f16 = false;
    uint64_t n_value_rows = 0;
    if (!values_obj.is_none()) {
        // The values are accepted only as an existing array. A list is refused rather than
        // converted, since the conversion would choose a dtype the caller did not ask for.
        if (!py::isinstance<py::array>(values_obj)) {
            throw py::type_error("Argument 'values' must be a NumPy float16 or float32 array, got " +
                                 klvr::python::type_name(values_obj));
        }
        values = py::reinterpret_borrow<py::array>(values_obj);
        f16 = values.dtype().equal(py::dtype("float16"));
        if (!f16 && !values.dtype().equal(py::dtype::of<float>())) {
            throw py::type_error("Argument 'values' must have dtype float16 or float32, got " +
                                 std::string(py::str(values.dtype())));
        }
        klvr::python::require_ndim(values, "values", 2);
        // The kernel receives only a pointer and counts, no strides, so a transposed or sliced
        // view would be read at the wrong places.
        if (!(values.flags() & py::array::c_style)) throw std::invalid_argument("Argument 'values' must be C-contiguous");
        if (values.shape(1) != n_cols) {
            throw std::invalid_argument("values must have " + std::to_string(n_cols) + " columns like pred, got " +
                                        klvr::python::shape_text(values));
        }
        n_value_rows = static_cast<uint64_t>(values.shape(0));
    } else if (source_obj.is_none()) {
        throw std::invalid_argument("give the stored values, or a source grid");
    }
    // The sign test comes first so that the modulo never divides by zero. With 12 columns, 3 bands
    // pass with 4 columns each, while 5 bands fail because 12 % 5 is 2.
    if (n_bands <= 0 || n_cols % n_bands != 0) {
        throw std::invalid_argument("n_bands must be a positive divisor of the " + std::to_string(n_cols) +
                                    " columns, got " + std::to_string(n_bands));
    }
    const auto offset = column_vector(offset_obj, "offset", n_cols);
    const auto pred_scale = column_vector(pred_scale_obj, "pred_scale", n_cols);
    const auto value_scale = column_vector(value_scale_obj, "value_scale", n_cols);
    // Stays an empty array when no threshold is given; the code below therefore tests
    // threshold_obj, not this array, to decide whether there is a bound.
    py::array_t<double> threshold;
    if (!threshold_obj.is_none()) {
        threshold = klvr::python::flat_array<double>(threshold_obj, "threshold");
        if (threshold.size() != n_cols) {
            throw std::invalid_argument("Argument 'threshold' must hold " + std::to_string(n_cols) +
                                        " values (one per column), got " + std::to_string(threshold.size()));
        }
    }
    // The isfinite test is needed besides the comparison, because NaN < 0.0 is false and would
    // slip through.
    if (!std::isfinite(margin) || margin < 0.0) {
        throw std::invalid_argument("margin must be a finite number >= 0, got " + std::to_string(margin));
    }
    kc::ScanGrid grid;
    if (!grid_obj.is_none()) {
        // Any Python sequence of integers converts here, so the length has to be checked before
        // the four elements are indexed.
        const auto g = py::cast<std::vector<int64_t>>(grid_obj);
        if (g.size() != 4) {
            throw std::invalid_argument("grid must be (height, width, block_h, block_w), got " +
                                        std::to_string(g.size()) + " numbers");
        }
        // The source pointer and its length start out as null and 0 and are filled in only when a
        // source is given. A grid without a source is therefore valid.
        grid = kc::ScanGrid{g[0], g[1], g[2], g[3], nullptr, 0};
    }
    py::array_t<float> source;
    if (!source_obj.is_none()) {
        // The reverse case of a grid alone is allowed; a source alone is not, as its pixels could
        // not be placed.
        if (grid_obj.is_none()) throw std::invalid_argument("a source needs its grid");
        source = klvr::python::exact_array<float>(source_obj, "source");
        klvr::python::require_ndim(source, "source", 2);
        if (source.shape(1) != n_bands) {
            throw std::invalid_argument("source must have " + std::to_string(n_bands) + " bands per row, got " +
                                        klvr::python::shape_text(source));
        }
        // grid only borrows this pointer, so source is declared at function level to stay alive
        // until the kernel has returned.
        grid.source = source.data();
        // Counts single floats, not pixels: 100 pixels of 3 bands give 300.
        grid.n_source_values = static_cast<uint64_t>(source.size());
    }
    // Borrows the three column vectors, which must live as long as s is in use.
    kc::ErrorScale s{n_cols, n_bands, offset.data(), pred_scale.data(), value_scale.data(), use_log};
    // A null threshold pointer tells the kernel that there is no bound; margin is passed on in
    // either case.
    const kc::ResidualBound bound{threshold_obj.is_none() ? nullptr : threshold.data(), margin};
    const kc::WindowErrors e = without_gil(true, [&] {
        return kc::scan_errors(rows.data(), static_cast<size_t>(rows.size()), pred.data(),
                               values_obj.is_none() ? nullptr : values.data(), f16, n_value_rows, s, bound,
                               compact, grid);
    });
    // Without a threshold there is no split into kept errors and outliers, so Python gets None
    // instead of an array of sums. Both arms below are wrapped in py::object because the
    // conditional needs one common type.
    const bool split = !threshold_obj.is_none();
    py::object kept = split ? py::object(sums_array(e.kept)) : py::object(py::none());
    // Callers unpack this tuple by position, so its order has to stay in step with the docstring
    // in bind_error_scan.
    return py::make_tuple(sums_array(e.model), kept, to_array(e.outlier_index), to_array(e.outlier_value),
                          to_array(e.outlier_read), to_array(e.outlier_target),
                          to_array(e.non_finite_reads), e.blend_beyond);
}

// values: a C-contiguous (n, C) float16 or float32 array; returns whether it is float16.
bool value_rows(const py::array& values, const char* name, bool writeable) {
    // dtype equality includes the byte order, so a byte-swapped float16 or float32 array fails
    // both comparisons and ends in the type error.
    const bool f16 = values.dtype().equal(py::dtype("float16"));
    if (!f16 && !values.dtype().equal(py::dtype::of<float>())) {
        throw py::type_error(std::string("Argument '") + name + "' must have dtype float16 or float32, got " +
                             std::string(py::str(values.dtype())));
    }
    klvr::python::require_ndim(values, name, 2);
    if (!(values.flags() & py::array::c_style)) {
        throw std::invalid_argument(std::string("Argument '") + name + "' must be C-contiguous");
    }
    // Tested only for callers that change the array; column_ranges passes false and so accepts
    // read-only input.
    if (writeable && !values.writeable()) {
        throw std::invalid_argument(std::string("Argument '") + name + "' must be writeable");
    }
    return f16;
}

// Checks a bool array with one entry per row of the values. It returns a plain py::array, so
// callers have to cast the untyped data pointer back to bool.
py::array row_flags(const py::handle& obj, const char* name, py::ssize_t n, bool writeable) {
    auto flags = klvr::python::flat_array<bool>(obj, name);
    if (flags.size() != n) {
        throw std::invalid_argument(std::string("Argument '") + name + "' has " + std::to_string(flags.size()) +
                                    " entries, the values " + std::to_string(n) + " rows");
    }
    if (writeable && !flags.writeable()) {
        throw std::invalid_argument(std::string("Argument '") + name + "' must be writeable");
    }
    return flags;
}

// Borrows the caller's own array object without copying it, which lets screen_rows write into it.
// Its dtype and layout are still unchecked afterwards; value_rows does that.
py::array value_array(const py::handle& obj) {
    if (!py::isinstance<py::array>(obj)) {
        throw py::type_error("Argument 'values' must be a NumPy float16 or float32 array, got " +
                             klvr::python::type_name(obj));
    }
    return py::reinterpret_borrow<py::array>(obj);
}

// Both arrays are changed in place, so both are required to be writeable, and all checks run
// before the first write.
void screen_rows(const py::handle& values_obj, const py::handle& nodata_obj) {
    py::array values = value_array(values_obj);
    const bool f16 = value_rows(values, "values", true);
    py::array nodata = row_flags(nodata_obj, "nodata", values.shape(0), true);
    void* v = values.mutable_data();
    bool* nd = static_cast<bool*>(nodata.mutable_data());
    const auto n = static_cast<size_t>(values.shape(0));
    const int c = static_cast<int>(values.shape(1));
    without_gil(true, [&] { kc::screen_rows(v, f16, n, c, nd); });
}

// Returns a list with one entry per column. The kernel's result is held in C++ vectors until the
// GIL is back, because tuples and floats cannot be created without it.
py::list column_ranges(const py::handle& values_obj, const py::handle& used_obj) {
    const py::array values = value_array(values_obj);
    const bool f16 = value_rows(values, "values", false);
    const py::array used = row_flags(used_obj, "used", values.shape(0), false);
    const kc::ColumnRanges r = without_gil(true, [&] {
        return kc::column_ranges(values.data(), f16, static_cast<size_t>(values.shape(0)),
                                 static_cast<int>(values.shape(1)), static_cast<const bool*>(used.data()));
    });
    py::list out;
    for (size_t c = 0; c < r.lo.size(); ++c) {
        // lo and hi have an entry for every column, but they mean something only where found is
        // set, so this flag has to be read first.
        if (r.found[c]) {
            out.append(py::make_tuple(static_cast<double>(r.lo[c]), static_cast<double>(r.hi[c])));
        } else {
            out.append(py::none());
        }
    }
    return out;
}

}  // namespace

namespace klvr::python {

// The third argument of py::arg_v is the text shown for the default in the Python signature.
// Argument names and order here must follow the C++ parameters, as pybind11 pairs them by
// position.
void bind_error_scan(py::module_& m) {
    m.def("screen_rows", &screen_rows, py::arg("values"), py::arg("nodata"),
          "Rows of the (n, C) float16/float32 values holding a NaN or an infinity join the NoData "
          "rows (the bool nodata array, set in place); every NoData row is made zero in place.");
    m.def("column_ranges", &column_ranges, py::arg("values"), py::arg("used"),
          "Per column (smallest, largest) finite value over the rows the bool array used marks, "
          "or None for a column without any.");
    m.def("scan_window", &scan_window, py::arg("mask"), py::arg("start"), py::arg("end"), py::arg("cells"),
          py::arg("times"),
          "(rows int64, coords float32 (n, cell_dim + 1)) of the rows in [start, end) that the bool "
          "mask marks: each row's cell coordinates (row % len(cells)) and its frame's time.");
    // values has no default, so a caller that works from a source alone has to pass None for it.
    m.def("scan_errors", &scan_errors, py::arg("rows"), py::arg("pred"), py::arg("values"), py::arg("n_bands"),
          py::arg("offset"), py::arg("pred_scale"), py::arg("value_scale"),
          py::arg_v("threshold", py::none(), "None"), py::arg_v("compact", false, "False"),
          py::arg_v("use_log", false, "False"), py::arg_v("source", py::none(), "None"),
          py::arg_v("grid", py::none(), "None"), py::arg_v("margin", 0.0, "0.0"),
          "(model sums, kept sums or None, outlier index int64, outlier error, read and target float32, "
          "non-finite reads int64 per band, kept errors beyond their blend room) "
          "of the physical errors target - prediction in float64, the prediction pred * pred_scale + "
          "offset in float32 (expm1 with use_log), as the reader decodes it; the target values[rows] * "
          "value_scale + offset likewise, or the source's own value (float32 (pixels, n_bands), NaN for "
          "NoData) when given. Sums are float64 (4, n_bands): squared, absolute, largest absolute, finite "
          "count; with a float64 threshold per column, errors below max(threshold - margin * (|target| + "
          "threshold), threshold / 2) are kept and the others, when not zero, are outliers: row * n_cols + "
          "column, or with "
          "grid (height, width, block_h, block_w) the pixel's flat index. With compact, values holds just "
          "the rows scanned, in order. Non-finite reads count the values with a finite target whose prediction is NaN or "
          "infinite, beyond the grid's edge none.");
}

}  // namespace klvr::python
