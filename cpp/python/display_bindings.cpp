// klvrkit._codec: the viewer's display conversion. Argument checks, GIL release, exception
// mapping only.
#include "display_bindings.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "arrays.h"
#include "gil_release.h"
#include "klvr/codec/display.h"

namespace py = pybind11;

namespace klvr::python {
namespace {

// A (rows, cols, bands) C-contiguous float32 frame.
codec::DisplayFrame frame_of(const py::array_t<float>& values) {
    // Has to come first: shape(2) on an array with fewer dimensions would raise an index error
    // instead of the message about 'values'.
    require_ndim(values, "values", 3);
    if (values.shape(2) < 1) {
        throw std::invalid_argument("Argument 'values' must have at least one band, got shape " +
                                    shape_text(values));
    }
    // Rows and columns are merged into one pixel count, so a (2, 3, 4) array becomes 6 pixels of 4
    // bands. The frame is built on the array's own data pointer, so the caller must keep the array
    // alive until the kernel returns.
    return {values.data(), values.shape(0) * values.shape(1), values.shape(2)};
}

py::array display_bytes(const Float32Array& values_arg, const std::vector<int64_t>& bands,
                        std::optional<double> low, double span, const py::handle& nodata_arg) {
    const auto values = float32_array(values_arg, "values");
    const codec::DisplayFrame frame = frame_of(values);
    codec::DisplayMapping mapping;
    // Borrows the vector's storage. The count is checked just after, before the mapping reaches
    // the kernel, so an empty list gets no further than the error.
    mapping.bands = bands.data();
    mapping.n_out = static_cast<int>(bands.size());
    if (bands.size() < 1 || bands.size() > 4) {
        throw std::invalid_argument("Argument 'bands' must name 1 to 4 bands, got " +
                                    std::to_string(bands.size()));
    }
    // A low of 0.0 differs from None: it still turns the stretch on, while None turns it off and
    // leaves 0.0 as a mere filler.
    mapping.stretch = low.has_value();
    mapping.low = low.value_or(0.0);
    mapping.span = span;
    // Declared outside the if so that the array outlives the block; mapping.nodata points into it
    // during the kernel call.
    py::array_t<bool> nodata;
    if (!nodata_arg.is_none()) {
        nodata = exact_array<bool>(nodata_arg, "nodata");
        // The dimension test comes first because shape(1) of a one-dimensional mask would raise an
        // index error instead of this message.
        if (nodata.ndim() != 2 || nodata.shape(0) != values.shape(0) ||
            nodata.shape(1) != values.shape(1)) {
            throw std::invalid_argument("Argument 'nodata' must have shape (" +
                                        std::to_string(values.shape(0)) + ", " +
                                        std::to_string(values.shape(1)) + "), got " +
                                        shape_text(nodata));
        }
        mapping.nodata = reinterpret_cast<const uint8_t*>(nodata.data());
    }
    // A single band drops the last axis: one band of a 480 x 640 frame gives (480, 640), three
    // bands give (480, 640, 3).
    std::vector<py::ssize_t> shape = {values.shape(0), values.shape(1)};
    if (bands.size() > 1) shape.push_back(static_cast<py::ssize_t>(bands.size()));
    py::array_t<uint8_t> out(shape);
    uint8_t* dst = out.mutable_data();
    without_gil(true, [&] {
        codec::display_bytes(frame, mapping, dst);
    });
    return out;
}

// Gives one flag per pixel, whatever the number of bands. The kernel writes the flags as bytes
// into the bool array, whose elements are one byte each.
py::array nonfinite_pixels(const Float32Array& values_arg) {
    const auto values = float32_array(values_arg, "values");
    const codec::DisplayFrame frame = frame_of(values);
    py::array_t<bool> out({values.shape(0), values.shape(1)});
    auto* dst = reinterpret_cast<uint8_t*>(out.mutable_data());
    without_gil(true, [&] {
        codec::nonfinite_pixels(frame, dst);
    });
    return out;
}

// Moves the band axis from last to first. In a (2, 3, 4) frame, band 1 at row 1, column 2 is read
// from index (1*3 + 2)*4 + 1 = 21 and belongs at index 1*6 + 1*3 + 2 = 11 of the (4, 2, 3) result.
py::array finite_planes(const Float32Array& values_arg) {
    const auto values = float32_array(values_arg, "values");
    const codec::DisplayFrame frame = frame_of(values);
    py::array_t<float> out({values.shape(2), values.shape(0), values.shape(1)});
    float* dst = out.mutable_data();
    without_gil(true, [&] {
        codec::finite_planes(frame, dst);
    });
    return out;
}

}  // namespace

// No argument has a default, so callers must pass low and nodata explicitly, even when they are
// None.
void bind_display(py::module_& m) {
    m.def("display_bytes", &display_bytes, py::arg("values"), py::arg("bands"), py::arg("low"),
          py::arg("span"), py::arg("nodata"),
          "uint8 (rows, cols[, len(bands)]) of a C-contiguous float32 (rows, cols, bands) frame: "
          "the chosen bands, (v - low) / span when low is not None, NaN to 0, clipped to [0, 1], "
          "times 255 truncated; pixels true in the bool (rows, cols) nodata (or None) are 0.");
    m.def("nonfinite_pixels", &nonfinite_pixels, py::arg("values"),
          "bool (rows, cols): any band of the float32 (rows, cols, bands) frame NaN or infinite.");
    m.def("finite_planes", &finite_planes, py::arg("values"),
          "float32 (bands, rows, cols) of the float32 (rows, cols, bands) frame: NaN as 0, "
          "infinities as the largest and the most negative finite float32.");
}

}  // namespace klvr::python
