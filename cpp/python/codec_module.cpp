// klvrkit._codec: payload kernels (zstd, weights, NoData masks, residuals), the cell coordinate
// rule and the lock descriptors of the file writers.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <string>
#include <vector>

#include "buffers.h"
#include "display_bindings.h"
#include "exception_map.h"
#include "gil_release.h"
#include "klvr/codec/zstd_codec.h"
#include "json_bindings.h"
#include "lock_bindings.h"
#include "klvr/engine/cell_coords.h"
#include "klvr/util/parallel.h"
#include "payload_bindings.h"
#include "reconstruct_bindings.h"
#include "sobel_bindings.h"
#include "scan_bindings.h"

namespace py = pybind11;
using klvr::python::ByteView;
using klvr::python::without_gil;

namespace {

// Allocates a bytes object at the worst-case size, lets the kernel write the frame straight into
// it, then cuts it to the length the kernel returned.
py::bytes compress(const py::handle& data, int level) {
    ByteView view(data, "data");
    const size_t bound = klvr::codec::zstd_compress_bound(view.size());
    // The null pointer asks for uninitialised bytes. A bytes object may be filled this way only
    // while nobody else holds it, so the writing is done before it is returned.
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bound));
    if (!raw) throw py::error_already_set();
    size_t n = 0;
    try {
        n = without_gil(true, [&] {
            return klvr::codec::zstd_compress_into(view.data(), view.size(),
                                                   PyBytes_AS_STRING(raw), bound, level);
        });
    } catch (...) {
        // raw is a bare pointer with no owner, so the error path has to drop its reference by
        // hand. without_gil has already taken the GIL back before rethrowing, which makes the call
        // legal here.
        Py_DECREF(raw);
        throw;
    }
    // Shrinks in place; on failure it frees the object and sets the error.
    if (_PyBytes_Resize(&raw, static_cast<Py_ssize_t>(n)) != 0) throw py::error_already_set();
    // Takes over the one reference this function holds; borrowing instead would add a second one
    // and leak the object.
    return py::reinterpret_steal<py::bytes>(raw);
}

// Takes the output size from the frame header before allocating, so the bytes object has its final
// size from the start and, unlike in compress, is not resized afterwards.
py::bytes decompress(const py::handle& data, uint64_t max_output_size) {
    ByteView view(data, "data_bytes");
    const uint64_t size =
        klvr::codec::zstd_frame_content_size(view.data(), view.size(), max_output_size);
    // Py_ssize_t is signed, so the cast below would turn a larger size negative. With 64-bit
    // sizes, 2^63 is the first value refused here.
    if (size > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
        throw klvr::codec::ZstdError("zstd: frame size does not fit in memory");
    }
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (!raw) throw py::error_already_set();
    // Hands ownership to out before the kernel runs, so a throw frees the object without a catch
    // block. raw stays usable as a borrowed pointer because nothing resizes or replaces the
    // object.
    py::bytes out = py::reinterpret_steal<py::bytes>(raw);
    without_gil(true, [&] {
        klvr::codec::zstd_decompress_into(view.data(), view.size(), PyBytes_AS_STRING(raw),
                                          static_cast<size_t>(size));
    });
    return out;
}

// Most cells one coordinate query may ask for (the decoders' point limit).
constexpr int64_t kMaxCells = int64_t{1} << 36;

// Used by both coordinate bindings, so the parameters they start from for a given mode, size and
// geo are built in one place.
klvr::engine::CellNorm cell_norm(int64_t norm_mode, int64_t height, int64_t width,
                                 const std::array<double, 4>& geo) {
    const auto mode = klvr::engine::norm_mode_from_int(norm_mode);
    return klvr::engine::make_cell_norm(mode, height, width, {geo[0], geo[1], geo[2], geo[3]});
}

// Copies out just the leading entries of params that the mode uses, so the length of the tuple
// depends on the mode. The result has the length that cell_coords demands for its params argument.
py::tuple cell_norm_params(int64_t norm_mode, int64_t height, int64_t width,
                           const std::array<double, 4>& geo) {
    const auto n = cell_norm(norm_mode, height, width, geo);
    py::tuple out(klvr::engine::cell_norm_param_count(n.mode));
    for (size_t i = 0; i < out.size(); ++i) out[i] = n.params[i];
    return out;
}

// Builds the normalisation from the grid, then overwrites its parameters with the caller's, so the
// coordinates follow the values passed in and not the ones derived from geo.
py::array_t<float> cell_coords(int64_t norm_mode, int64_t height, int64_t width,
                               const std::array<double, 4>& geo, const std::vector<double>& params,
                               int64_t row0, int64_t col0, int64_t n_rows, int64_t n_cols) {
    auto n = cell_norm(norm_mode, height, width, geo);
    const size_t want = static_cast<size_t>(klvr::engine::cell_norm_param_count(n.mode));
    // Must come before the copy, which writes as many values as the caller sent and would run past
    // the mode's parameters if given more. A mode that takes 4 refuses a list of 6.
    if (params.size() != want) {
        throw std::invalid_argument("norm_mode " + std::to_string(norm_mode) + " takes " +
                                    std::to_string(want) + " normalisation parameters, got " +
                                    std::to_string(params.size()));
    }
    std::copy(params.begin(), params.end(), n.params.begin());
    // Divides instead of multiplying, because n_rows * n_cols could overflow int64. With n_rows =
    // 2^20 the quotient is 2^16, so 65536 columns pass and 65537 are refused. Testing n_rows first
    // avoids a division by zero, and a zero on either side is accepted as an empty window.
    if (n_rows < 0 || n_cols < 0 || (n_rows && n_cols > kMaxCells / n_rows)) {
        throw std::invalid_argument("cell window of " + std::to_string(n_rows) + " x " +
                                    std::to_string(n_cols) + " cells, expected 0 to " +
                                    std::to_string(kMaxCells) + " cells");
    }
    // Runs after the copy so that it checks the caller's parameters, and before the output array
    // is allocated.
    klvr::engine::check_cell_norm(n);
    const int dim = klvr::engine::cell_coord_dim(n.mode);
    py::array_t<float> out({static_cast<py::ssize_t>(n_rows * n_cols), static_cast<py::ssize_t>(dim)});
    // The pointer is fetched while the GIL is held, since the lambda below must not touch the
    // array object itself.
    float* dst = out.mutable_data();
    without_gil(true, [&] {
        klvr::engine::cell_coords(n, row0, col0, n_rows, n_cols, dst);
    });
    return out;
}

}  // namespace

PYBIND11_MODULE(_codec, m) {
    klvr::util::install_fork_handler();  // in a forked child every loop runs on its calling thread
    m.doc() = "Private payload kernels of klvrkit (zstd, weights, NoData masks, residuals), the "
              "cell coordinate rule and the lock descriptors of its file writers.";
    // With ValueError as its base, Python code that catches ValueError also catches this error.
    // pybind11 tries registered translators before its built-in ones, so the more specific class
    // wins.
    klvr::python::register_error<klvr::codec::ZstdError>(m, "ZstdError", PyExc_ValueError);

    m.def("zstd_compress", &compress, py::arg("data"), py::arg_v("level", 3, "3"),
          "One zstd frame with the content size recorded.");
    m.def("zstd_decompress", &decompress, py::arg("data_bytes"), py::arg("max_output_size"),
          "Decompress one frame whose header records its size, refusing sizes over the limit.");
    // The same header read that decompress starts with, but nothing is allocated and the GIL is
    // kept throughout.
    m.def("zstd_frame_content_size", [](const py::handle& data, uint64_t max_output_size) {
              ByteView view(data, "data_bytes");
              return klvr::codec::zstd_frame_content_size(view.data(), view.size(),
                                                          max_output_size);
          },
          py::arg("data_bytes"), py::arg("max_output_size"));
    m.attr("ZSTD_MIN_LEVEL") = klvr::codec::zstd_min_level();
    m.attr("ZSTD_MAX_LEVEL") = klvr::codec::zstd_max_level();

    // geo converts to a std::array of four, so pybind11 refuses a sequence of any other length
    // before the function runs.
    m.def("cell_norm_params", &cell_norm_params, py::arg("norm_mode"), py::arg("height"),
          py::arg("width"), py::arg("geo"),
          "Normalisation parameters of a grid: 4 (plane), 6 (local sphere) or none; geo is "
          "(x step, x origin, y step, y origin).");
    m.def("cell_coords", &cell_coords, py::arg("norm_mode"), py::arg("height"), py::arg("width"),
          py::arg("geo"), py::arg("params"), py::arg("row0"), py::arg("col0"), py::arg("n_rows"),
          py::arg("n_cols"),
          "float32 (n_rows * n_cols, 2 or 3): normalised coordinates of a window of cells.");

    // ---- Payload section kernels (weights, NoData mask, residuals): payload_bindings.cpp ----
    klvr::python::register_payload_kernels(m);

    klvr::python::bind_reconstruct(m);
    klvr::python::bind_json_text(m);
    klvr::python::bind_sobel(m);
    klvr::python::bind_display(m);
    klvr::python::bind_error_scan(m);
    klvr::python::bind_lock_descriptor(m);
}
