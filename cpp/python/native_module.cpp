// klvrkit._native: the native engine's decoders and the module definition. Bindings only:
// argument checks, GIL release, locking (engine_lock.h), exception mapping; the engine lives
// in klvr/engine.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arrays.h"
#include "buffers.h"
#include "engine_lock.h"
#include "exception_map.h"
#include "gil_release.h"
#include "klvr/codec/packed_weights.h"
#include "klvr/engine/decoder.h"
#include "klvr/engine/gemm.h"
#include "klvr/util/parallel.h"
#include "layout_bindings.h"
#include "trainer_bindings.h"

namespace py = pybind11;
using klvr::python::ByteView;
using klvr::python::Float32Array;
using klvr::python::IntList;
using klvr::python::JsonText;

namespace {

// Copies the recipe out of its Python list into plain words, so that load_packedparams can hand
// the engine memory that needs no GIL. The count and the range of each word are checked here; how
// the words form segments is not looked at.
std::vector<uint32_t> recipe_words(const IntList& list) {
    const py::handle obj = list.obj;
    if (!PyList_Check(obj.ptr()) && !PyTuple_Check(obj.ptr())) {
        throw py::type_error("Argument 'recipe' must be a list of integers, got " + klvr::python::type_name(obj));
    }
    auto seq = py::reinterpret_borrow<py::sequence>(obj);
    const size_t n = py::len(seq);
    // The limit is tested before the vector is allocated, so an oversized list costs neither the
    // memory nor the loop.
    if (n > klvr::codec::kPackedRecipeWords * klvr::codec::kMaxPackedSegments) {
        throw std::invalid_argument("packed weight recipe has " + std::to_string(n) +
                                    " words, more than " +
                                    std::to_string(klvr::codec::kPackedRecipeWords *
                                                   klvr::codec::kMaxPackedSegments));
    }
    std::vector<uint32_t> words(n);
    for (size_t i = 0; i < n; ++i) {
        py::object v = seq[i];
        // bool is a subclass of int in Python, so PyLong_Check alone would take True as the word
        // 1.
        if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) {
            throw std::invalid_argument("packed weight recipe word " + std::to_string(i) +
                                        " is not an integer (" + klvr::python::type_name(v) + ")");
        }
        int overflow = 0;
        // A Python int has no upper size. Beyond long long the call returns -1 and sets overflow
        // without raising, so 2**70 is caught by the flag, 4294967296 by the upper bound and -1 by
        // the sign test, while 4294967295 passes.
        const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (overflow != 0 || x < 0 || x > 0xffffffffLL) {
            throw std::invalid_argument("packed weight recipe word " + std::to_string(i) + " is " +
                                        std::string(py::str(v)) + ", outside 0 to 4294967295");
        }
        words[i] = static_cast<uint32_t>(x);
    }
    return words;
}

// Couples one engine with the lock that guards its weights: the two load methods run exclusively,
// the three forward methods share the lock. Python arguments are turned into raw pointers first
// and the lock is taken last, so a rejected argument does not hold up other threads.
class Decoder {
public:
    explicit Decoder(const JsonText& config_json) {
        const std::string text = klvr::python::text_argument(config_json, "config_json");
        // An exception from the engine's constructor passes through here with m_engine still
        // empty, and no usable Python object comes of it.
        m_engine = klvr::python::without_gil(
            true, [&] { return std::make_unique<klvr::engine::NativeDecoder>(text); });
    }

    // The getters take no lock: m_engine is set in the constructor and not replaced afterwards.
    int output_dim() const { return m_engine->output_dim(); }
    int decoder_in_dim() const { return m_engine->decoder_in_dim(); }
    uint64_t n_params() const { return m_engine->n_params(); }
    std::string config_json() const {
        return klvr::engine::model_config_json(m_engine->field().config());
    }

    uint64_t load_weights(const Float32Array& weights) {
        // `arr` has to stay in scope until the upload returns, because `data` is a bare pointer
        // into it.
        py::array arr = klvr::python::flat_array<float>(weights.obj, "weights");
        const auto* data = static_cast<const float*>(arr.data());
        const auto n = static_cast<uint64_t>(arr.size());
        return m_lock.exclusive([&] { return m_engine->load_weights(data, n); });
    }

    uint64_t load_packedparams(const klvr::python::BytesLike& raw, const IntList& recipe) {
        ByteView bytes(raw.obj, "raw");
        // The words are converted before the lock is taken, since reading list items needs the
        // GIL.
        const std::vector<uint32_t> words = recipe_words(recipe);
        return m_lock.exclusive([&] {
            return m_engine->load_packed(static_cast<const uint8_t*>(bytes.data()), bytes.size(), words.data(),
                                         words.size());
        });
    }

    py::array_t<float> forward(const Float32Array& coords) {
        py::array arr = klvr::python::float32_array(coords, "coords");
        const size_t n = klvr::python::coord_rows(arr);
        // The result is allocated while the GIL is held; the lambda below then works on plain
        // pointers alone.
        py::array_t<float> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(m_engine->output_dim())});
        const auto* src = static_cast<const float*>(arr.data());
        float* dst = out.mutable_data();
        // A batch of fewer than kReleasePoints rows passes false here, so a small query does not
        // pay for giving up the GIL and taking it back.
        m_lock.shared(n >= klvr::python::kReleasePoints, [&] { m_engine->forward(src, n, dst); });
        return out;
    }

    // Writes into the caller's array, so unlike forward it allocates no result. `out` has to fit
    // as it is, because results written to a converted copy would not reach the caller.
    void forward_into(const Float32Array& coords, const py::handle& out) {
        py::array arr = klvr::python::float32_array(coords, "coords");
        const size_t n = klvr::python::coord_rows(arr);
        py::array dst = klvr::python::exact_array<float>(out, "out");
        const auto dim = static_cast<py::ssize_t>(m_engine->output_dim());
        // The number of dimensions is tested before shape(0) and shape(1) are read, since pybind11
        // throws for an axis the array does not have. With 100 coordinate rows and an output_dim
        // of 12, the accepted shape is (100, 12).
        if (!dst.writeable() || dst.ndim() != 2 || dst.shape(0) != static_cast<py::ssize_t>(n) ||
            dst.shape(1) != dim) {
            throw std::invalid_argument("Argument 'out' must be a writeable (" + std::to_string(n) +
                                        ", " + std::to_string(dim) + ") float32 array, got " +
                                        klvr::python::shape_text(dst));
        }
        const auto* src = static_cast<const float*>(arr.data());
        auto* target = static_cast<float*>(dst.mutable_data());
        m_lock.shared(n >= klvr::python::kReleasePoints, [&] { m_engine->forward(src, n, target); });
    }

    // The Python keywords divW and divH reach div_w and div_h by position. The window is passed on
    // as numbers, so no coordinate array has to be built in Python.
    py::array_t<float> forward_window(int64_t off_c, int64_t off_r, double div_w, double div_h,
                                      int64_t width, int64_t n, double t_val) {
        // This has to come first: n sizes the array below and is cast to size_t for the release
        // test, where a negative number would turn into a huge one.
        klvr::engine::NativeDecoder::check_window(div_w, div_h, width, n);
        py::array_t<float> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(m_engine->output_dim())});
        float* dst = out.mutable_data();
        m_lock.shared(static_cast<size_t>(n) >= klvr::python::kReleasePoints, [&] {
            m_engine->forward_window(off_c, off_r, div_w, div_h, width, n, t_val, dst);
        });
        return out;
    }

private:
    std::unique_ptr<klvr::engine::NativeDecoder> m_engine;
    klvr::python::EngineLock m_lock{"NativeDecoder"};
};

// Device decoders this build cannot offer: they exist so callers take their fall-back paths.
template <const char* Message>
struct Unavailable {
    // The argument is looked at before the refusal, so a wrong type is reported as such and not as
    // a missing device.
    explicit Unavailable(const JsonText& config_json) {
        (void)klvr::python::text_argument(config_json, "config_json");
        throw std::runtime_error(Message);
    }
    // The adapter a WebGPU decoder is made on: None (the engine's default) or an index of
    // wgpu_adapters_json().
    Unavailable(const JsonText& config_json, const py::object& adapter_index) {
        (void)klvr::python::text_argument(config_json, "config_json");
        // None or an int passes; bool does not, although it is an int subclass. The index is not
        // compared with a list of adapters, as a call that gets past this test ends in the
        // RuntimeError below.
        if (!adapter_index.is_none() && (!PyLong_Check(adapter_index.ptr()) || PyBool_Check(adapter_index.ptr()))) {
            throw py::type_error("Argument 'adapter_index' must be an integer or None, got " +
                                 klvr::python::type_name(adapter_index));
        }
        throw std::runtime_error(Message);
    }
};
// A const char* template argument needs an array with static storage, not a literal. Two arrays
// also give two distinct Unavailable types, which matters because pybind11 refuses to register one
// C++ type twice.
constexpr char kNoWgpu[] = "NativeWgpuDecoder: this build has no WebGPU adapter";
constexpr char kNoCuda[] = "NativeCudaDecoder: this build has no CUDA device";

}  // namespace

PYBIND11_MODULE(_native, m) {
    klvr::util::install_fork_handler();  // in a forked child every loop runs on its calling thread
    m.doc() = "Private native engine of klvrkit: CPU decoder and trainer of chunk models, and the one "
              "description of a model's weight layout. The public API is klvrkit.reader.inferbridge, "
              "klvrkit.encoder.learnbridge and klvrkit.models.layout.";

    py::class_<Decoder>(m, "NativeDecoder",
                        "CPU decoder of one chunk model, built from its configuration JSON; queries may run "
                        "from several threads at once, a weight upload waits for them.")
        .def(py::init<const JsonText&>(), py::arg("config_json"),
             "Build the decoder of the model `config_json` describes (ValueError outside the native "
             "profile or the engine's limits). Weights are uploaded separately.")
        .def_property_readonly("output_dim", &Decoder::output_dim, "Values per query point: bands times block pixels.")
        .def_property_readonly("decoder_in_dim", &Decoder::decoder_in_dim,
                               "Width of the decoder MLP's input features before padding.")
        .def_property_readonly("n_params", &Decoder::n_params, "Length of the model's flat weight buffer.")
        .def_property_readonly("adapter_name", [](const Decoder&) { return "CPU"; }, "The device: \"CPU\".")
        .def_property_readonly("config_json", &Decoder::config_json,
                               "The configuration as the engine understood it, as JSON text.")
        .def("load_weights", &Decoder::load_weights, py::arg("weights"),
             "Upload the flat float32 weight buffer (exactly `n_params` values); returns the count.")
        .def("load_packedparams", &Decoder::load_packedparams, py::arg("raw"), py::arg("recipe"),
             "Upload quantised weights: the encoded bytes `raw` and the segment `recipe` (five words per "
             "segment); returns the number of weights.")
        .def("forward", &Decoder::forward, py::arg("coords"),
             "The model at (N, 3) float32 rows of normalised (x, y, t): an (N, output_dim) float32 array.")
        .def("forward_into", &Decoder::forward_into, py::arg("coords"), py::arg("out"),
             "`forward` written into `out`, a C-contiguous, writeable (N, output_dim) float32 array.")
        .def("forward_window", &Decoder::forward_window, py::arg("off_c"), py::arg("off_r"), py::arg("divW"),
             py::arg("divH"), py::arg("width"), py::arg("n"), py::arg("t_val"),
             "The model on `n` pixels of a window `width` pixels wide from column `off_c`, row `off_r`, "
             "at pixel centres normalised by `divW` and `divH` (clamped to [0, 1]) and time `t_val`: an "
             "(n, output_dim) float32 array.");

    // The two-argument constructor is the one registered here, so a call with the configuration
    // alone goes through it too, with None as the adapter index.
    py::class_<Unavailable<kNoWgpu>>(m, "NativeWgpuDecoder", "WebGPU decoder; this build has none.")
        .def(py::init<const JsonText&, const py::object&>(), py::arg("config_json"),
             py::arg_v("adapter_index", py::none(), "None"),
             "The decoder on adapter `adapter_index` (None: the default one); always raises "
             "RuntimeError in this build.");
    py::class_<Unavailable<kNoCuda>>(m, "NativeCudaDecoder", "CUDA decoder; this build has none.")
        .def(py::init<const JsonText&>(), py::arg("config_json"), "Always raises RuntimeError.");

    // An empty list is still valid JSON, so a caller that parses it finds no adapters and needs no
    // special case.
    m.def("wgpu_adapters_json", [] { return std::string("[]"); },
          "JSON list of the WebGPU adapters this build can use (none).");
    // Evaluated once, when the module is imported, not on each read of the attribute.
    m.attr("MLP_KERNEL") = klvr::engine::gemm_kernel_name();
    klvr::python::bind_trainer(m);
    klvr::python::bind_layout(m);
}
