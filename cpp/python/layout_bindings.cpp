// klvrkit._native.describe and its companions: the engine's one description of a model's
// weight layout, as dicts. The core writes JSON text; it is parsed here in C++ and built into
// Python values through the C API, which runs no Python code: a chunk load calls describe, and
// Python code run from a binding may give the GIL away, which a daemon thread at interpreter
// exit does not survive. Bindings only.
#include "layout_bindings.h"

#include <pybind11/stl.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "arrays.h"
#include "gil_release.h"
#include "klvr/engine/kernels.h"
#include "klvr/engine/model_layout.h"

namespace py = pybind11;
using klvr::python::JsonText;

namespace {

using Json = nlohmann::ordered_json;

// What json.loads gives for the same text: keys in their order, integers as int, numbers
// with a fraction or an exponent as float.
py::object value_of(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null: return py::none();
        case Json::value_t::boolean: return py::bool_(j.get<bool>());
        case Json::value_t::number_integer: return py::int_(j.get<int64_t>());
        case Json::value_t::number_unsigned: return py::int_(j.get<uint64_t>());
        case Json::value_t::number_float: return py::float_(j.get<double>());
        case Json::value_t::string: return py::str(j.get_ref<const std::string&>());
        case Json::value_t::array: {
            py::list list(j.size());
            for (size_t i = 0; i < j.size(); ++i) list[i] = value_of(j[i]);
            return list;
        }
        case Json::value_t::object: {
            py::dict dict;
            for (const auto& item : j.items()) dict[py::str(item.key())] = value_of(item.value());
            return dict;
        }
        default: throw std::runtime_error("layout JSON holds a value of no JSON type");
    }
}

// The core's JSON text as Python values: T is py::dict or py::list, which signatures show.
template <typename T>
T parsed(const std::string& json_text) {
    return value_of(Json::parse(json_text)).cast<T>();
}

std::string describe_json(const JsonText& config_json) {
    return klvr::engine::describe_model_json(klvr::python::text_argument(config_json, "config_json"));
}

std::string profile_problems_json(const JsonText& config_json) {
    return klvr::engine::profile_problems_json(klvr::python::text_argument(config_json, "config_json"));
}

// Each description twice: as Python values, and as the core's text under "_<name>_json" for
// the tests that hold the values to json.loads of it.
template <typename T, typename... Args, typename... Extra>
void def_described(py::module_& m, const char* name, std::string (*text)(Args...), const char* doc,
                   const Extra&... extra) {
    m.def(name, [text](Args... args) { return parsed<T>(text(args...)); }, extra..., doc);
    m.def(("_" + std::string(name) + "_json").c_str(), text, extra...,
          "Internal, for tests: the JSON text the core writes for the function without the "
          "underscore.");
}

}  // namespace

namespace klvr::python {

void bind_layout(py::module_& m) {
    def_described<py::dict>(
        m, "describe", &describe_json,
        "Description of a model configuration (JSON text) as a dict: \"native\" and \"profile_problems\" "
        "(the native profile check, reported, not raised), \"config\" (the engine's normalised "
        "configuration, None outside the profile), \"n_bands\", \"block_size\", \"output_dim\", "
        "\"disable_temporal\", \"temporal_mode\", \"decoder_input_dim\", \"n_params\" and \"components\" in "
        "flat-buffer order (\"name\", \"kind\" \"grid\" or \"mlp\", \"offset\", \"size\", then a grid's settings "
        "and level layout or the MLP's blocks). ValueError when the configuration cannot be laid out.",
        py::arg("config_json"));
    def_described<py::list>(
        m, "profile_problems", &profile_problems_json,
        "The native profile check of a configuration (JSON text; only the profile keys are read): a "
        "list of {\"key\", \"kind\", \"message\"}, \"kind\" being \"mismatch\", or \"type_error\" / "
        "\"value_error\" for a value that is no integer (the check stops there).",
        py::arg("config_json"));
    def_described<py::dict>(
        m, "grid_layout", &klvr::engine::grid_layout_json,
        "Level layout of one hash grid: \"resolutions\", \"level_scales\", \"level_sizes\", "
        "\"level_is_hashed\", \"level_offsets\" (levels + 1 entries) and \"n_params\".",
        py::arg("dim"), py::arg("n_levels"), py::arg("n_features_per_level"), py::arg("log2_hashmap_size"),
        py::arg("base_resolution"), py::arg("per_level_scale"));
    def_described<py::dict>(
        m, "mlp_layout", &klvr::engine::mlp_layout_json,
        "Fused layout of a bias-free MLP: \"n_input_dims\", \"n_inputs\" (padded to 16), \"width\", "
        "\"n_output_dims\", \"n_hidden_layers\", \"n_params\" and \"layers\" (\"rows\", \"cols\", \"n_out\", "
        "\"offset\" of each stored block).",
        py::arg("n_input_dims"), py::arg("width"), py::arg("n_output_dims"), py::arg("n_hidden_layers"));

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
        py::arg_v("seconds", 0.3, "0.3"),
        "Internal, for benchmarks: float32 FLOP/s of the active kernel set's multiply-add chains on "
        "every thread, the compute limit the kernels are measured against.");
}

}  // namespace klvr::python
