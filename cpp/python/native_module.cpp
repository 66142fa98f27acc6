// klvrkit._native: the native engine's decoders. Bindings only: argument checks, GIL release,
// exception mapping; the engine lives in klvr/engine.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "buffers.h"
#include "exception_map.h"
#include "klvr/codec/packed_weights.h"
#include "klvr/engine/decoder.h"
#include "klvr/engine/gemm.h"
#include "trainer_bindings.h"

namespace py = pybind11;
using klvr::python::ByteView;

namespace {

std::string type_name(const py::handle& h) { return Py_TYPE(h.ptr())->tp_name; }

std::string config_text(const py::handle& obj) {
    if (!PyUnicode_Check(obj.ptr())) {
        throw py::type_error("Argument 'config_json' has incorrect type (expected str, got " +
                             type_name(obj) + ")");
    }
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(obj.ptr(), &len);
    if (!s) throw py::error_already_set();
    return std::string(s, static_cast<size_t>(len));
}

// A float32, C-contiguous NumPy array, or TypeError/ValueError naming the argument.
py::array float32_array(const py::handle& obj, const char* name) {
    if (!py::isinstance<py::array>(obj)) {
        throw py::type_error(std::string("Argument '") + name +
                             "' must be a NumPy float32 array, got " + type_name(obj));
    }
    auto arr = py::reinterpret_borrow<py::array>(obj);
    if (!arr.dtype().is(py::dtype::of<float>())) {
        throw py::type_error(std::string("Argument '") + name + "' must have dtype float32, got " +
                             std::string(py::str(arr.dtype())));
    }
    if (!(arr.flags() & py::array::c_style)) {
        throw std::invalid_argument(std::string("Argument '") + name + "' must be C-contiguous");
    }
    return arr;
}

std::vector<uint32_t> recipe_words(const py::handle& obj) {
    if (!PyList_Check(obj.ptr()) && !PyTuple_Check(obj.ptr())) {
        throw py::type_error("Argument 'recipe' must be a list of integers, got " + type_name(obj));
    }
    auto seq = py::reinterpret_borrow<py::sequence>(obj);
    const size_t n = py::len(seq);
    if (n > klvr::codec::kPackedRecipeWords * klvr::codec::kMaxPackedSegments) {
        throw std::invalid_argument("packed weight recipe has " + std::to_string(n) +
                                    " words, more than " +
                                    std::to_string(klvr::codec::kPackedRecipeWords *
                                                   klvr::codec::kMaxPackedSegments));
    }
    std::vector<uint32_t> words(n);
    for (size_t i = 0; i < n; ++i) {
        py::object v = seq[i];
        if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) {
            throw std::invalid_argument("packed weight recipe word " + std::to_string(i) +
                                        " is not an integer (" + type_name(v) + ")");
        }
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (overflow != 0 || x < 0 || x > 0xffffffffLL) {
            throw std::invalid_argument("packed weight recipe word " + std::to_string(i) + " is " +
                                        std::string(py::str(v)) + ", outside 0 to 4294967295");
        }
        words[i] = static_cast<uint32_t>(x);
    }
    return words;
}

// Calls on one decoder may come from several Python threads with the GIL released: queries
// share the weights, an upload replaces them exclusively.
class Decoder {
public:
    explicit Decoder(const py::handle& config_json) {
        const std::string text = config_text(config_json);
        py::gil_scoped_release release;
        m_engine = std::make_unique<klvr::engine::NativeDecoder>(text);
    }

    int output_dim() const { return m_engine->output_dim(); }
    int decoder_in_dim() const { return m_engine->decoder_in_dim(); }
    uint64_t n_params() const { return m_engine->n_params(); }
    std::string config_json() const {
        return klvr::engine::model_config_json(m_engine->field().config());
    }

    uint64_t load_weights(const py::handle& weights) {
        py::array arr = float32_array(weights, "weights");
        if (arr.ndim() != 1) {
            throw std::invalid_argument("Argument 'weights' must be one-dimensional, got " +
                                        std::to_string(arr.ndim()) + " dimensions");
        }
        const auto* data = static_cast<const float*>(arr.data());
        const auto n = static_cast<uint64_t>(arr.size());
        py::gil_scoped_release release;
        std::unique_lock lock(m_mutex);
        return m_engine->load_weights(data, n);
    }

    uint64_t load_packedparams(const py::handle& raw, const py::handle& recipe) {
        ByteView bytes(raw, "raw");
        const std::vector<uint32_t> words = recipe_words(recipe);
        py::gil_scoped_release release;
        std::unique_lock lock(m_mutex);
        return m_engine->load_packed(static_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                     words.data(), words.size());
    }

    py::array_t<float> forward(const py::handle& coords) {
        py::array arr = float32_array(coords, "coords");
        if (arr.ndim() != 2 || arr.shape(1) != 3) {
            std::string shape = "(";
            for (py::ssize_t d = 0; d < arr.ndim(); ++d) {
                if (d) shape += ", ";
                shape += std::to_string(arr.shape(d));
            }
            throw std::invalid_argument("Argument 'coords' must have shape (N, 3), got " + shape +
                                        (arr.ndim() == 1 ? ",)" : ")"));
        }
        const auto n = static_cast<size_t>(arr.shape(0));
        py::array_t<float> out({static_cast<py::ssize_t>(n),
                                static_cast<py::ssize_t>(m_engine->output_dim())});
        const auto* src = static_cast<const float*>(arr.data());
        float* dst = out.mutable_data();
        {
            py::gil_scoped_release release;
            std::shared_lock lock(m_mutex);
            m_engine->forward(src, n, dst);
        }
        return out;
    }

    py::array_t<float> forward_window(int64_t off_c, int64_t off_r, double div_w, double div_h,
                                      int64_t width, int64_t n, double t_val) {
        klvr::engine::NativeDecoder::check_window(div_w, div_h, width, n);
        py::array_t<float> out({static_cast<py::ssize_t>(n),
                                static_cast<py::ssize_t>(m_engine->output_dim())});
        float* dst = out.mutable_data();
        {
            py::gil_scoped_release release;
            std::shared_lock lock(m_mutex);
            m_engine->forward_window(off_c, off_r, div_w, div_h, width, n, t_val, dst);
        }
        return out;
    }

private:
    std::unique_ptr<klvr::engine::NativeDecoder> m_engine;
    mutable std::shared_mutex m_mutex;
};

// Device decoders this build cannot offer: they exist so callers take their fall-back paths.
template <const char* Message>
struct Unavailable {
    explicit Unavailable(const py::handle& config_json) {
        (void)config_text(config_json);
        throw std::runtime_error(Message);
    }
};
constexpr char kNoWgpu[] = "NativeWgpuDecoder: this build has no WebGPU adapter";
constexpr char kNoCuda[] = "NativeCudaDecoder: this build has no CUDA device";

}  // namespace

PYBIND11_MODULE(_native, m) {
    m.doc() = "Private native engine of klvrkit: CPU decoder of chunk models.";

    py::class_<Decoder>(m, "NativeDecoder")
        .def(py::init<const py::handle&>(), py::arg("config_json"))
        .def_property_readonly("output_dim", &Decoder::output_dim)
        .def_property_readonly("decoder_in_dim", &Decoder::decoder_in_dim)
        .def_property_readonly("n_params", &Decoder::n_params)
        .def_property_readonly("adapter_name", [](const Decoder&) { return "CPU"; })
        .def_property_readonly("config_json", &Decoder::config_json)
        .def("load_weights", &Decoder::load_weights, py::arg("weights"))
        .def("load_packedparams", &Decoder::load_packedparams, py::arg("raw"), py::arg("recipe"))
        .def("forward", &Decoder::forward, py::arg("coords"))
        .def("forward_window", &Decoder::forward_window, py::arg("off_c"), py::arg("off_r"),
             py::arg("divW"), py::arg("divH"), py::arg("width"), py::arg("n"), py::arg("t_val"));

    py::class_<Unavailable<kNoWgpu>>(m, "NativeWgpuDecoder")
        .def(py::init<const py::handle&>(), py::arg("config_json"));
    py::class_<Unavailable<kNoCuda>>(m, "NativeCudaDecoder")
        .def(py::init<const py::handle&>(), py::arg("config_json"));

    m.def("wgpu_adapters_json", [] { return std::string("[]"); },
          "JSON list of the WebGPU adapters this build can use (none).");
    m.attr("MLP_KERNEL") = klvr::engine::gemm_kernel_name();
    klvr::python::bind_trainer(m);
}
