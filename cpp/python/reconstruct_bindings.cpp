// klvrkit._codec: reconstruction kernels. Argument checks, GIL release, exception mapping only.
#include "reconstruct_bindings.h"

#include <pybind11/numpy.h>

#include <stdexcept>
#include <string>

#include "arrays.h"
#include "klvr/codec/reconstruct.h"

namespace py = pybind11;

namespace klvr::python {
namespace {

// A C-contiguous array of exactly dtype T and ndim dimensions.
template <typename T>
py::array typed(const py::handle& obj, const char* name, py::ssize_t ndim) {
    py::array arr = exact_array<T>(obj, name);
    require_ndim(arr, name, ndim);
    return arr;
}

void expect_shape(const py::array& a, const char* name, std::initializer_list<py::ssize_t> want) {
    bool same = true;
    py::ssize_t d = 0;
    for (py::ssize_t w : want) same = same && a.shape(d++) == w;
    if (same) return;
    std::string msg = "Argument '";
    msg += name;
    msg += "' must have shape (";
    d = 0;
    for (py::ssize_t w : want) {
        if (d++) msg += ", ";
        msg += std::to_string(w);
    }
    msg += "), got ";
    msg += shape_text(a);
    throw std::invalid_argument(msg);
}

void finish_window(const py::handle& values, const py::handle& mins, const py::handle& widths,
                   bool use_log, int64_t row_off, int64_t col_off, int64_t grid_h, int64_t grid_w,
                   const py::handle& nodata, const py::handle& dense, const py::handle& positions,
                   const py::handle& sparse_values) {
    py::array v = typed<float>(values, "values", 3);
    if (!v.writeable()) throw std::invalid_argument("Argument 'values' must be writeable");
    py::array lo = typed<float>(mins, "mins", 1);
    py::array wd = typed<float>(widths, "widths", 1);
    if (lo.shape(0) != wd.shape(0)) {
        throw std::invalid_argument("Arguments 'mins' and 'widths' differ in length");
    }
    codec::WindowGeometry g{row_off, col_off, v.shape(0), v.shape(1), grid_h, grid_w, v.shape(2)};
    codec::ValueRange range{static_cast<const float*>(lo.data()),
                            static_cast<const float*>(wd.data()),
                            static_cast<size_t>(lo.shape(0)), use_log};
    codec::FrameResiduals res;
    py::array d, p, s, m;
    if (!dense.is_none()) {
        d = typed<float>(dense, "dense", 3);
        expect_shape(d, "dense", {grid_h, grid_w, g.n_bands});
        res.dense = static_cast<const float*>(d.data());
    }
    if (positions.is_none() != sparse_values.is_none()) {
        throw std::invalid_argument("Arguments 'positions' and 'sparse_values' go together");
    }
    if (!positions.is_none()) {
        p = typed<int64_t>(positions, "positions", 1);
        s = typed<float>(sparse_values, "sparse_values", 1);
        if (p.shape(0) != s.shape(0)) {
            throw std::invalid_argument("Arguments 'positions' and 'sparse_values' differ in length");
        }
        res.positions = static_cast<const int64_t*>(p.data());
        res.values = static_cast<const float*>(s.data());
        res.n_sparse = static_cast<size_t>(p.shape(0));
    }
    const uint8_t* mask = nullptr;
    if (!nodata.is_none()) {
        auto arr = py::reinterpret_borrow<py::object>(nodata);
        if (py::isinstance<py::array>(arr) &&
            py::reinterpret_borrow<py::array>(arr).dtype().is(py::dtype::of<bool>())) {
            m = typed<bool>(nodata, "nodata", 2);
        } else {
            m = typed<uint8_t>(nodata, "nodata", 2);
        }
        expect_shape(m, "nodata", {grid_h, grid_w});
        mask = static_cast<const uint8_t*>(m.data());
    }
    float* out = static_cast<float*>(v.mutable_data());
    py::gil_scoped_release release;
    codec::finish_window(out, g, range, res, mask);
}

}  // namespace

void bind_reconstruct(py::module_& m) {
    m.def("finish_window", &finish_window, py::arg("values"), py::arg("mins"), py::arg("widths"),
          py::arg("use_log"), py::arg("row_off"), py::arg("col_off"), py::arg("grid_h"),
          py::arg("grid_w"), py::arg("nodata"), py::arg("dense"), py::arg("positions"),
          py::arg("sparse_values"),
          "In place on a decoded (height, width, bands) float32 window at (row_off, col_off) of "
          "a grid_h x grid_w chunk: value * widths + mins, expm1 when use_log, plus the dense "
          "(grid_h, grid_w, bands) residual frame or the sparse (positions, sparse_values) "
          "outliers, NaN where the (grid_h, grid_w) nodata frame is set.");
}

}  // namespace klvr::python
