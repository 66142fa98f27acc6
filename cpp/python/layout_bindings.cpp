// klvrkit._native.describe and its companions: the engine's one description of a model's
// weight layout, as dicts (the core writes JSON text; the standard parser turns it into
// Python values). Bindings only.
#include "layout_bindings.h"

#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "arrays.h"
#include "gil_release.h"
#include "klvr/engine/kernels.h"
#include "klvr/engine/model_layout.h"

namespace py = pybind11;
using klvr::python::JsonText;

namespace {

// The core's JSON text as Python values: T is py::dict or py::list, which signatures show.
template <typename T>
T parsed(const std::string& json_text) {
    return py::module_::import("json").attr("loads")(json_text).cast<T>();
}

}  // namespace

namespace klvr::python {

void bind_layout(py::module_& m) {
    m.def(
        "describe",
        [](const JsonText& config_json) {
            return parsed<py::dict>(klvr::engine::describe_model_json(text_argument(config_json, "config_json")));
        },
        py::arg("config_json"),
        "Description of a model configuration (JSON text) as a dict: \"native\" and \"profile_problems\" "
        "(the native profile check, reported, not raised), \"config\" (the engine's normalised "
        "configuration, None outside the profile), \"n_bands\", \"block_size\", \"output_dim\", "
        "\"disable_temporal\", \"temporal_mode\", \"decoder_input_dim\", \"n_params\" and \"components\" in "
        "flat-buffer order (\"name\", \"kind\" \"grid\" or \"mlp\", \"offset\", \"size\", then a grid's settings "
        "and level layout or the MLP's blocks). ValueError when the configuration cannot be laid out.");
    m.def(
        "profile_problems",
        [](const JsonText& config_json) {
            return parsed<py::list>(klvr::engine::profile_problems_json(text_argument(config_json, "config_json")));
        },
        py::arg("config_json"),
        "The native profile check of a configuration (JSON text; only the profile keys are read): a "
        "list of {\"key\", \"kind\", \"message\"}, \"kind\" being \"mismatch\", or \"type_error\" / "
        "\"value_error\" for a value that is no integer (the check stops there).");
    m.def(
        "grid_layout",
        [](int dim, int n_levels, int n_features_per_level, int log2_hashmap_size, double base_resolution,
           double per_level_scale) {
            return parsed<py::dict>(klvr::engine::grid_layout_json(dim, n_levels, n_features_per_level, log2_hashmap_size,
                                                         base_resolution, per_level_scale));
        },
        py::arg("dim"), py::arg("n_levels"), py::arg("n_features_per_level"), py::arg("log2_hashmap_size"),
        py::arg("base_resolution"), py::arg("per_level_scale"),
        "Level layout of one hash grid: \"resolutions\", \"level_scales\", \"level_sizes\", "
        "\"level_is_hashed\", \"level_offsets\" (levels + 1 entries) and \"n_params\".");
    m.def(
        "mlp_layout",
        [](int n_input_dims, int width, int n_output_dims, int n_hidden_layers) {
            return parsed<py::dict>(klvr::engine::mlp_layout_json(n_input_dims, width, n_output_dims, n_hidden_layers));
        },
        py::arg("n_input_dims"), py::arg("width"), py::arg("n_output_dims"), py::arg("n_hidden_layers"),
        "Fused layout of a bias-free MLP: \"n_input_dims\", \"n_inputs\" (padded to 16), \"width\", "
        "\"n_output_dims\", \"n_hidden_layers\", \"n_params\" and \"layers\" (\"rows\", \"cols\", \"n_out\", "
        "\"offset\" of each stored block).");

    py::list keys;
    for (const char* key : klvr::engine::kProfileKeys) keys.append(key);
    m.attr("PROFILE_KEYS") = py::tuple(keys);

    // Tests only: which kernel variants run, and a switch to force one.
    m.def(
        "_kernel_sets",
        [] {
            py::list names;
            for (auto set : klvr::engine::runnable_kernel_sets()) names.append(klvr::engine::kernel_set_name(set));
            return names;
        },
        "Internal: the kernel variants this machine runs, portable first.");
    m.def(
        "_force_kernel_set",
        [](const std::optional<std::string>& name) {
            if (name) {
                klvr::engine::force_kernel_set(klvr::engine::kernel_set_from_name(*name));
            } else {
                klvr::engine::force_kernel_set(std::nullopt);
            }
            return std::string(klvr::engine::kernel_set_name(klvr::engine::active_kernel_set()));
        },
        py::arg("name"),
        "Internal, for tests: run every later kernel call with variant `name` (None: the automatic "
        "choice); returns the variant now active.");
    m.def(
        "_peak_fma_flops",
        [](double seconds) {
            if (!(seconds >= 0.0 && seconds <= 60.0)) {
                throw std::invalid_argument("seconds must be 0 to 60, got " + std::to_string(seconds));
            }
            return without_gil(true, [&] { return klvr::engine::peak_fma_flops(seconds); });
        },
        py::arg("seconds") = 0.3,
        "Internal, for benchmarks: float32 FLOP/s of the active kernel set's multiply-add chains on "
        "every thread, the compute limit the kernels are measured against.");
}

}  // namespace klvr::python
