// klvrkit._native.NativeTrainer: the CPU trainer. Bindings only: argument checks, GIL release,
// exception mapping; the trainer lives in klvr/engine/trainer.h.
#include "trainer_bindings.h"

#include <pybind11/numpy.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "klvr/engine/trainer.h"

namespace py = pybind11;
using klvr::engine::StepProfile;
using klvr::engine::Trainer;

namespace {

std::string tp_name(const py::handle& h) { return Py_TYPE(h.ptr())->tp_name; }

// A C-contiguous NumPy array of exactly element type T, or TypeError/ValueError naming it.
template <typename T>
py::array_t<T> exact_array(const py::handle& obj, const char* name, const char* dtype_name) {
    if (!py::isinstance<py::array>(obj)) {
        throw py::type_error(std::string("Argument '") + name + "' must be a NumPy " + dtype_name +
                             " array, got " + tp_name(obj));
    }
    auto arr = py::reinterpret_borrow<py::array>(obj);
    if (!arr.dtype().is(py::dtype::of<T>())) {
        throw py::type_error(std::string("Argument '") + name + "' must have dtype " + dtype_name + ", got " +
                             std::string(py::str(arr.dtype())));
    }
    if (!(arr.flags() & py::array::c_style)) {
        throw std::invalid_argument(std::string("Argument '") + name + "' must be C-contiguous");
    }
    return py::reinterpret_borrow<py::array_t<T>>(arr);
}

std::string shape_text(const py::array& a) {
    std::string s = "(";
    for (py::ssize_t d = 0; d < a.ndim(); ++d) s += (d ? ", " : "") + std::to_string(a.shape(d));
    return s + (a.ndim() == 1 ? ",)" : ")");
}

// n rows of (x, y, t).
size_t coord_rows(const py::array_t<float>& coords) {
    if (coords.ndim() != 2 || coords.shape(1) != 3) {
        throw std::invalid_argument("coords must have shape (N, 3), got " + shape_text(coords));
    }
    return static_cast<size_t>(coords.shape(0));
}

// Targets for n rows: (n, output_dim), or flat n * output_dim values.
void check_targets(const py::array_t<float>& targets, size_t n, int out) {
    const bool two_d = targets.ndim() == 2 && static_cast<size_t>(targets.shape(0)) == n &&
                       targets.shape(1) == out;
    const bool flat = targets.ndim() == 1 && static_cast<size_t>(targets.shape(0)) == n * static_cast<size_t>(out);
    if (!two_d && !flat) {
        throw std::invalid_argument("targets must have shape (" + std::to_string(n) + ", " + std::to_string(out) +
                                    ") to match coords, got " + shape_text(targets));
    }
}

class PyTrainer {
public:
    explicit PyTrainer(const std::string& config_json) {
        py::gil_scoped_release release;
        m_trainer = std::make_unique<Trainer>(config_json);
    }

    int output_dim() const { return m_trainer->output_dim(); }
    size_t weight_count() const { return m_trainer->weight_count(); }
    uint64_t step() {
        auto lock = locked();
        return m_trainer->step();
    }
    size_t pool_count() {
        auto lock = locked();
        return m_trainer->pool_count();
    }
    size_t pool_total() {
        auto lock = locked();
        return m_trainer->pool_total();
    }

    py::array_t<float> weights() {
        py::array_t<float> out(static_cast<py::ssize_t>(m_trainer->weight_count()));
        float* dst = out.mutable_data();
        py::gil_scoped_release release;
        std::lock_guard lock(m_trainer->mutex());
        const std::vector<float> w = m_trainer->weights();
        std::copy(w.begin(), w.end(), dst);
        return out;
    }

    size_t load_weights(const py::handle& obj) {
        auto w = exact_array<float>(obj, "weights", "float32");
        const float* p = w.data();
        const size_t n = static_cast<size_t>(w.size());
        py::gil_scoped_release release;
        std::lock_guard lock(m_trainer->mutex());
        return m_trainer->load_weights(p, n);
    }

    size_t initialize_weights(int64_t seed) {
        py::gil_scoped_release release;
        std::lock_guard lock(m_trainer->mutex());
        // Any Python integer in range seeds the generator; negative ones by their bit pattern.
        return m_trainer->initialize_weights(static_cast<uint64_t>(seed));
    }

    size_t set_loss_weights(const py::handle& obj) {
        auto w = exact_array<float>(obj, "weights", "float32");
        if (w.ndim() != 1) throw std::invalid_argument("loss weights must be one-dimensional, got " + shape_text(w));
        const float* p = w.data();
        const size_t n = static_cast<size_t>(w.size());
        py::gil_scoped_release release;
        std::lock_guard lock(m_trainer->mutex());
        return m_trainer->set_loss_weights(p, n);
    }

    py::array_t<float> forward(const py::handle& obj) {
        auto coords = exact_array<float>(obj, "coords", "float32");
        const size_t n = coord_rows(coords);
        py::array_t<float> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(output_dim())});
        const float* c = coords.data();
        float* o = out.mutable_data();
        py::gil_scoped_release release;
        std::lock_guard lock(m_trainer->mutex());
        m_trainer->forward(c, n, o);
        return out;
    }

    double mse_loss(const py::handle& c_obj, const py::handle& t_obj) {
        auto [c, t, n] = batch(c_obj, t_obj);
        py::gil_scoped_release release;
        std::lock_guard lock(m_trainer->mutex());
        return m_trainer->mse_loss(c, t, n);
    }

    py::tuple loss_and_gradients(const py::handle& c_obj, const py::handle& t_obj) {
        auto [c, t, n] = batch(c_obj, t_obj);
        py::array_t<float> grads(static_cast<py::ssize_t>(m_trainer->weight_count()));
        float* g = grads.mutable_data();
        double loss;
        {
            py::gil_scoped_release release;
            std::lock_guard lock(m_trainer->mutex());
            loss = m_trainer->loss_and_gradients(c, t, n, g);
        }
        return py::make_tuple(loss, grads);
    }

    double train_step(const py::handle& c_obj, const py::handle& t_obj, double lr) {
        auto [c, t, n] = batch(c_obj, t_obj);
        py::gil_scoped_release release;
        std::lock_guard lock(m_trainer->mutex());
        return m_trainer->train_step(c, t, n, lr);
    }

    size_t append_indexed_pool(const py::handle& idx_obj, const py::handle& words_obj, bool f16,
                               const py::handle& times_obj, int64_t spatial_size, int64_t grid_width) {
        auto idx = exact_array<uint32_t>(idx_obj, "indices", "uint32");
        auto words = exact_array<uint32_t>(words_obj, "target_words", "uint32");
        auto times = exact_array<float>(times_obj, "times", "float32");
        if (idx.ndim() != 1) throw std::invalid_argument("indices must be one-dimensional, got " + shape_text(idx));
        if (words.ndim() != 1) {
            throw std::invalid_argument("target_words must be one-dimensional, got " + shape_text(words));
        }
        if (times.ndim() != 1) throw std::invalid_argument("times must be one-dimensional, got " + shape_text(times));
        const uint32_t* ip = idx.data();
        const uint32_t* wp = words.data();
        const float* tp = times.data();
        const size_t ni = static_cast<size_t>(idx.size()), nw = static_cast<size_t>(words.size()),
                     nt = static_cast<size_t>(times.size());
        py::gil_scoped_release release;
        std::lock_guard lock(m_trainer->mutex());
        return m_trainer->append_indexed_pool(klvr::engine::make_indexed_pool(
            ip, ni, wp, nw, f16, tp, nt, spatial_size, grid_width, m_trainer->output_dim()));
    }

    size_t select_pool(int64_t index) {
        auto lock = locked();
        return m_trainer->select_pool(index);
    }

    void clear_pools() {
        py::gil_scoped_release release;
        std::lock_guard lock(m_trainer->mutex());
        m_trainer->clear_pools();
    }

    size_t update_pool_cdf(const py::handle& obj) {
        auto cdf = exact_array<float>(obj, "cdf", "float32");
        if (cdf.ndim() != 1) throw std::invalid_argument("cdf must be one-dimensional, got " + shape_text(cdf));
        const float* p = cdf.data();
        const size_t n = static_cast<size_t>(cdf.size());
        py::gil_scoped_release release;
        std::lock_guard lock(m_trainer->mutex());
        return m_trainer->update_pool_cdf(p, n);
    }

    void set_alpha(double alpha) {
        auto lock = locked();
        m_trainer->set_importance_alpha(alpha);
    }

    size_t refresh_pool_cdf() {
        py::gil_scoped_release release;
        std::lock_guard lock(m_trainer->mutex());
        return m_trainer->refresh_pool_cdf();
    }

    double step_from_pool(int64_t batch_size, double lr, bool importance) {
        py::gil_scoped_release release;
        std::lock_guard lock(m_trainer->mutex());
        return m_trainer->train_step_from_pool(batch_size, lr, importance);
    }

    double step_from_range(int64_t start, int64_t stride, int64_t batch_size, double lr) {
        py::gil_scoped_release release;
        std::lock_guard lock(m_trainer->mutex());
        return m_trainer->train_step_from_pool_range(start, stride, batch_size, lr);
    }

    py::list profile_from_pool(int64_t batch_size, double lr, bool importance) {
        StepProfile profile;
        {
            py::gil_scoped_release release;
            std::lock_guard lock(m_trainer->mutex());
            m_trainer->train_step_from_pool(batch_size, lr, importance, &profile);
        }
        py::list figures;
        for (double f : profile.figures()) figures.append(f);
        return figures;
    }

private:
    // Short critical sections: wait for the trainer without holding the GIL, then take it back.
    struct Locked {
        std::unique_lock<std::mutex> lock;
    };
    Locked locked() {
        py::gil_scoped_release release;
        return Locked{std::unique_lock<std::mutex>(m_trainer->mutex())};
    }

    struct Batch {
        const float* coords;
        const float* targets;
        size_t n;
    };
    Batch batch(const py::handle& c_obj, const py::handle& t_obj) {
        auto coords = exact_array<float>(c_obj, "coords", "float32");
        auto targets = exact_array<float>(t_obj, "targets", "float32");
        const size_t n = coord_rows(coords);
        check_targets(targets, n, output_dim());
        // The caller's objects keep the buffers alive for the duration of the call.
        return {coords.data(), targets.data(), n};
    }

    std::unique_ptr<Trainer> m_trainer;
};

}  // namespace

namespace klvr::python {

void bind_trainer(py::module_& m) {
    py::class_<PyTrainer>(m, "NativeTrainer",
                          "CPU trainer of one neural field: MSE loss, Adam, host-resident training pools.")
        .def(py::init<const std::string&>(), py::arg("config_json"))
        .def_property_readonly("output_dim", &PyTrainer::output_dim)
        .def_property_readonly("weight_count", &PyTrainer::weight_count)
        .def_property_readonly("step", &PyTrainer::step)
        .def_property_readonly("adapter_name", [](const PyTrainer&) { return std::string("CPU"); })
        .def_property_readonly("resident_training_pool_count", &PyTrainer::pool_count)
        .def_property_readonly("resident_training_pool_total", &PyTrainer::pool_total)
        .def("weights", &PyTrainer::weights)
        .def("load_weights", &PyTrainer::load_weights, py::arg("weights"))
        .def("initialize_weights", &PyTrainer::initialize_weights, py::arg("seed") = 42)
        .def("set_loss_weights", &PyTrainer::set_loss_weights, py::arg("weights"))
        .def("forward", &PyTrainer::forward, py::arg("coords"))
        .def("mse_loss", &PyTrainer::mse_loss, py::arg("coords"), py::arg("targets"))
        .def("loss_and_gradients", &PyTrainer::loss_and_gradients, py::arg("coords"), py::arg("targets"))
        .def("train_step", &PyTrainer::train_step, py::arg("coords"), py::arg("targets"), py::arg("lr"))
        .def("append_indexed_training_pool", &PyTrainer::append_indexed_pool, py::arg("indices"),
             py::arg("target_words"), py::arg("targets_f16"), py::arg("times"), py::arg("spatial_size"),
             py::arg("grid_width"))
        .def("select_training_pool", &PyTrainer::select_pool, py::arg("index"))
        .def("clear_training_pools", &PyTrainer::clear_pools)
        .def("update_training_pool_cdf", &PyTrainer::update_pool_cdf, py::arg("cdf"))
        .def("set_training_pool_importance_alpha", &PyTrainer::set_alpha, py::arg("alpha"))
        .def("refresh_training_pool_cdf", &PyTrainer::refresh_pool_cdf)
        .def("train_step_from_pool", &PyTrainer::step_from_pool, py::arg("batch_size"), py::arg("lr"),
             py::arg("importance") = false)
        // On the CPU a queued step is simply run now; nothing is left pending.
        .def("train_step_from_pool_async",
             [](PyTrainer& t, int64_t b, double lr, bool imp) { t.step_from_pool(b, lr, imp); },
             py::arg("batch_size"), py::arg("lr"), py::arg("importance") = false)
        .def("train_step_from_pool_range", &PyTrainer::step_from_range, py::arg("start"), py::arg("stride"),
             py::arg("batch_size"), py::arg("lr"))
        .def("train_step_from_pool_range_async",
             [](PyTrainer& t, int64_t s, int64_t st, int64_t b, double lr) { t.step_from_range(s, st, b, lr); },
             py::arg("start"), py::arg("stride"), py::arg("batch_size"), py::arg("lr"))
        .def("profile_train_step_from_pool", &PyTrainer::profile_from_pool, py::arg("batch_size"),
             py::arg("lr"), py::arg("importance") = false);
}

}  // namespace klvr::python
