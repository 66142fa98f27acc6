// klvrkit._codec: Sobel gradients of a plane. Argument checks, GIL release, exception mapping only.
#include "sobel_bindings.h"

#include <pybind11/numpy.h>

#include <stdexcept>
#include <string>

#include "arrays.h"
#include "gil_release.h"
#include "klvr/codec/sobel.h"

namespace py = pybind11;

namespace klvr::python {
namespace {

// Computes the two Sobel gradients of a 2D NumPy plane with the codec's kernel. sobel_2d checks
// the array, has plane_type translate its dtype, describes the buffer by pointer, shape and
// strides, and lets the kernel fill two new arrays with the GIL released. bind_sobel registers it
// on the module.
codec::PlaneType plane_type(const py::array& a) {
    // By type number: equal dtypes need not be one object (a byte order set to native is not).
    const py::dtype dt = a.dtype();
    const int num = dt.num();
    // A byte-swapped dtype has the same type number as the native one, so the numbers alone would
    // not tell them apart.
    if (dt.attr("isnative").cast<bool>()) {
        if (num == py::dtype("float16").num()) return codec::PlaneType::Float16;
        if (num == py::dtype::of<float>().num()) return codec::PlaneType::Float32;
        if (num == py::dtype::of<double>().num()) return codec::PlaneType::Float64;
    }
    throw py::type_error(
        "Argument 'img' must have a native float16, float32 or float64 dtype, got " +
        std::string(py::str(static_cast<const py::handle&>(dt))));
}

py::tuple sobel_2d(const py::handle& obj) {
    if (!py::isinstance<py::array>(obj)) {
        throw py::type_error("Argument 'img' must be a NumPy array, got " + type_name(obj));
    }
    const auto img = py::reinterpret_borrow<py::array>(obj);
    require_ndim(img, "img", 2);
    const codec::PlaneType type = plane_type(img);
    if (img.shape(0) == 0 || img.shape(1) == 0) {
        throw std::invalid_argument("Argument 'img' has an empty axis, shape " + shape_text(img) +
                                    ": its edges cannot be replicated");
    }
    // Strides are in bytes and may be negative or leave gaps, so slices and transposes are
    // described as they are, without a copy.
    const codec::StridedPlane plane{img.data(),   type,           img.shape(0),
                                    img.shape(1), img.strides(0), img.strides(1)};
    // The outputs take the input's dtype because the kernel gets untyped pointers and a single
    // element type.
    py::array gx(img.dtype(), {img.shape(0), img.shape(1)});
    py::array gy(img.dtype(), {img.shape(0), img.shape(1)});
    void* x = gx.mutable_data();
    void* y = gy.mutable_data();
    without_gil(true, [&] {
        codec::sobel_2d(plane, x, y);
    });
    return py::make_tuple(gx, gy);
}

}  // namespace

void bind_sobel(py::module_& m) {
    m.def("sobel_2d", &sobel_2d, py::arg("img"),
          "(gx, gy) of an (H, W) float16, float32 or float64 plane of any strides: edge-replicated "
          "3 x 3 Sobel correlations, each the double sum of all nine products stored once in the "
          "plane's type.");
}

}  // namespace klvr::python
