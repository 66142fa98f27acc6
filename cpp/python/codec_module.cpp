// klvrkit._codec: payload kernels (zstd) and the grid level layout.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "buffers.h"
#include "exception_map.h"
#include "klvr/codec/zstd_codec.h"
#include "klvr/engine/grid_layout.h"
#include "reconstruct_bindings.h"

namespace py = pybind11;
using klvr::python::ByteView;

namespace {

py::bytes compress(const py::handle& data, int level) {
    ByteView view(data, "data");
    const size_t bound = klvr::codec::zstd_compress_bound(view.size());
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bound));
    if (!raw) throw py::error_already_set();
    size_t n = 0;
    try {
        py::gil_scoped_release release;
        n = klvr::codec::zstd_compress_into(view.data(), view.size(), PyBytes_AS_STRING(raw),
                                            bound, level);
    } catch (...) {
        Py_DECREF(raw);
        throw;
    }
    // Shrinks in place; on failure it frees the object and sets the error.
    if (_PyBytes_Resize(&raw, static_cast<Py_ssize_t>(n)) != 0) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(raw);
}

py::bytes decompress(const py::handle& data, uint64_t max_output_size) {
    ByteView view(data, "data_bytes");
    const uint64_t size =
        klvr::codec::zstd_frame_content_size(view.data(), view.size(), max_output_size);
    if (size > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
        throw klvr::codec::ZstdError("zstd: frame size does not fit in memory");
    }
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (!raw) throw py::error_already_set();
    py::bytes out = py::reinterpret_steal<py::bytes>(raw);
    {
        py::gil_scoped_release release;
        klvr::codec::zstd_decompress_into(view.data(), view.size(), PyBytes_AS_STRING(raw),
                                          static_cast<size_t>(size));
    }
    return out;
}

py::dict grid_layout(int dim, int n_levels, int n_features_per_level, int log2_hashmap_size,
                     double base_resolution, double per_level_scale) {
    const auto layout = klvr::engine::grid_layout(dim, n_levels, n_features_per_level,
                                                  log2_hashmap_size, base_resolution,
                                                  per_level_scale);
    py::list resolutions, scales, sizes, hashed, offsets;
    for (const auto& level : layout.levels) {
        resolutions.append(level.resolution);
        scales.append(level.scale);
        sizes.append(level.size);
        hashed.append(level.hashed);
        offsets.append(level.offset);
    }
    offsets.append(layout.n_params);
    py::dict out;
    out["resolutions"] = resolutions;
    out["level_scales"] = scales;
    out["level_sizes"] = sizes;
    out["level_is_hashed"] = hashed;
    out["level_offsets"] = offsets;
    out["n_params"] = layout.n_params;
    return out;
}

}  // namespace

PYBIND11_MODULE(_codec, m) {
    m.doc() = "Private payload kernels of klvrkit (zstd) and the hash-grid level layout.";
    klvr::python::register_error<klvr::codec::ZstdError>(m, "ZstdError", PyExc_ValueError);

    m.def("zstd_compress", &compress, py::arg("data"), py::arg("level") = 3,
          "One zstd frame with the content size recorded.");
    m.def("zstd_decompress", &decompress, py::arg("data_bytes"), py::arg("max_output_size"),
          "Decompress one frame whose header records its size, refusing sizes over the limit.");
    m.def("zstd_frame_content_size", [](const py::handle& data, uint64_t max_output_size) {
              ByteView view(data, "data_bytes");
              return klvr::codec::zstd_frame_content_size(view.data(), view.size(),
                                                          max_output_size);
          },
          py::arg("data_bytes"), py::arg("max_output_size"));
    m.attr("ZSTD_MIN_LEVEL") = klvr::codec::zstd_min_level();
    m.attr("ZSTD_MAX_LEVEL") = klvr::codec::zstd_max_level();

    m.def("grid_layout", &grid_layout, py::arg("dim"), py::arg("n_levels"),
          py::arg("n_features_per_level"), py::arg("log2_hashmap_size"),
          py::arg("base_resolution"), py::arg("per_level_scale"),
          "Per-level resolutions, scales, table sizes, hashed flags and offsets of a hash grid.");
    m.attr("GRID_MAX_DIM") = klvr::engine::kMaxGridDim;
    m.attr("GRID_MAX_LEVELS") = klvr::engine::kMaxGridLevels;
    m.attr("GRID_MAX_FEATURES_PER_LEVEL") = klvr::engine::kMaxFeaturesPerLevel;
    m.attr("GRID_MAX_LOG2_HASHMAP_SIZE") = klvr::engine::kMaxLog2HashmapSize;

    klvr::python::bind_reconstruct(m);
}
