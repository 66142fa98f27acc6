// klvrkit._native.NativeTrainer: the CPU trainer. Bindings only: argument checks, GIL release,
// locking (engine_lock.h), exception mapping; the trainer lives in klvr/engine/trainer.h.
#include "trainer_bindings.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arrays.h"
#include "engine_lock.h"
#include "klvr/engine/trainer.h"

namespace py = pybind11;
using klvr::engine::StepProfile;
using klvr::engine::Trainer;
using klvr::python::Float32Array;
using klvr::python::Uint32Array;

namespace {

// Targets for n rows: (n, output_dim), or flat n * output_dim values.
void check_targets(const py::array_t<float>& targets, size_t n, int out) {
    // For n = 2 and out = 3, shape (2, 3) passes here and (6,) passes as flat below, while (3, 2)
    // fails although it also holds six values.
    const bool two_d = targets.ndim() == 2 && static_cast<size_t>(targets.shape(0)) == n &&
                       targets.shape(1) == out;
    // The product is taken in size_t, so a large batch does not overflow int.
    const bool flat = targets.ndim() == 1 && static_cast<size_t>(targets.shape(0)) == n * static_cast<size_t>(out);
    if (!two_d && !flat) {
        throw std::invalid_argument("targets must have shape (" + std::to_string(n) + ", " + std::to_string(out) +
                                    ") to match coords, got " + klvr::python::shape_text(targets));
    }
}

// Wraps one Trainer for Python. The methods share a pattern: arguments are checked and output
// arrays allocated first, then the trainer is called inside m_lock.exclusive, so calls from
// several threads cannot interleave within it. output_dim and weight_count are read without the
// lock, which relies on both staying fixed after construction. A new method that touches other
// trainer state has to go through the lock.
class PyTrainer {
public:
    explicit PyTrainer(const klvr::python::JsonText& config_json) {
        // The text is copied into a std::string first, since Python objects must not be touched
        // once the GIL is released.
        const std::string text = klvr::python::text_argument(config_json, "config_json");
        // No lock is needed here, because no other thread can reach the object before its
        // constructor returns. If building the trainer throws, no Python object comes into being.
        m_trainer = klvr::python::without_gil(true, [&] { return std::make_unique<Trainer>(text); });
    }

    // Read without the lock, also by other methods that size their arrays before they enter it.
    int output_dim() const { return m_trainer->output_dim(); }
    size_t weight_count() const { return m_trainer->weight_count(); }
    // Locked although it only reads, because a training step on another thread may be changing the
    // counter.
    uint64_t step() {
        return m_lock.exclusive([&] { return m_trainer->step(); });
    }
    size_t pool_count() {
        return m_lock.exclusive([&] { return m_trainer->pool_count(); });
    }
    size_t pool_total() {
        return m_lock.exclusive([&] { return m_trainer->pool_total(); });
    }

    // Returns a copy that later training does not alter. The copying happens under the lock, so
    // the result never mixes weights from before and after a concurrent step.
    py::array_t<float> weights() {
        // Sized before the lock is taken; the copy below fills it exactly only because the weight
        // vector keeps the length weight_count reports.
        py::array_t<float> out(static_cast<py::ssize_t>(m_trainer->weight_count()));
        float* dst = out.mutable_data();
        m_lock.exclusive([&] {
            const auto& w = m_trainer->weights();
            std::copy(w.begin(), w.end(), dst);
        });
        return out;
    }

    // The length is not compared with weight_count here, so it goes to the trainer along with the
    // pointer. The local array w keeps the buffer reachable while the lambda runs.
    size_t load_weights(const Float32Array& obj) {
        auto w = klvr::python::float32_array(obj, "weights");
        const float* p = w.data();
        const size_t n = static_cast<size_t>(w.size());
        return m_lock.exclusive([&] { return m_trainer->load_weights(p, n); });
    }

    // A seed of -1 becomes 18446744073709551615. A Python integer outside the int64 range is
    // refused by the argument conversion before this runs.
    size_t initialize_weights(int64_t seed) {
        // Any Python integer in range seeds the generator; negative ones by their bit pattern.
        return m_lock.exclusive([&] { return m_trainer->initialize_weights(static_cast<uint64_t>(seed)); });
    }

    // Takes a flat array. Its length is passed on as it is and not compared with output_dim at
    // this level.
    size_t set_loss_weights(const Float32Array& obj) {
        auto w = klvr::python::flat_array<float>(obj.obj, "weights");
        const float* p = w.data();
        const size_t n = static_cast<size_t>(w.size());
        return m_lock.exclusive([&] { return m_trainer->set_loss_weights(p, n); });
    }

    // Evaluates the model at n coordinate rows. The trainer writes straight into the new array's
    // buffer, so the result needs no further copy.
    py::array_t<float> forward(const Float32Array& obj) {
        auto coords = klvr::python::float32_array(obj, "coords");
        // Gives the number of rows, which sizes the output and is also the count the trainer works
        // with; the two must agree or it would write past the end.
        const size_t n = klvr::python::coord_rows(coords);
        py::array_t<float> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(output_dim())});
        const float* c = coords.data();
        float* o = out.mutable_data();
        m_lock.exclusive([&] { m_trainer->forward(c, n, o); });
        return out;
    }

    // batch checks the shapes before the lock is taken, so a malformed call fails without waiting
    // for a running step.
    double mse_loss(const Float32Array& c_obj, const Float32Array& t_obj) {
        const Batch b = batch(c_obj, t_obj);
        return m_lock.exclusive([&] { return m_trainer->mse_loss(b.coords, b.targets, b.n); });
    }

    // The gradient array has one float per weight and is filled in place by the trainer. Only the
    // loss comes back through the lambda; the pair is built after the lock is released.
    py::tuple loss_and_gradients(const Float32Array& c_obj, const Float32Array& t_obj) {
        const Batch b = batch(c_obj, t_obj);
        py::array_t<float> grads(static_cast<py::ssize_t>(m_trainer->weight_count()));
        float* g = grads.mutable_data();
        const double loss = m_lock.exclusive([&] { return m_trainer->loss_and_gradients(b.coords, b.targets, b.n, g); });
        return py::make_tuple(loss, grads);
    }

    // Checks the batch as mse_loss does, then updates the weights under the lock, so a concurrent
    // weights call sees them either before or after the whole update.
    double train_step(const Float32Array& c_obj, const Float32Array& t_obj, double lr) {
        const Batch b = batch(c_obj, t_obj);
        return m_lock.exclusive([&] { return m_trainer->train_step(b.coords, b.targets, b.n, lr); });
    }

    // Builds a pool from samples the caller has already selected and packed. With f16 set, one
    // 32-bit word holds two targets: 100 samples of 12 outputs take 600 words, against 1200 as
    // float32.
    size_t append_indexed_pool(const Uint32Array& idx_obj, const Uint32Array& words_obj, bool f16,
                               const Float32Array& times_obj, int64_t spatial_size, int64_t grid_width) {
        auto idx = klvr::python::flat_array<uint32_t>(idx_obj.obj, "indices");
        auto words = klvr::python::flat_array<uint32_t>(words_obj.obj, "target_words");
        auto times = klvr::python::flat_array<float>(times_obj.obj, "times");
        const uint32_t* ip = idx.data();
        const uint32_t* wp = words.data();
        const float* tp = times.data();
        const size_t ni = static_cast<size_t>(idx.size()), nw = static_cast<size_t>(words.size()),
                     nt = static_cast<size_t>(times.size());
        // The pool is built and appended in one locked section. The three arrays are locals of
        // this method, so ip, wp and tp stay valid throughout.
        return m_lock.exclusive([&] {
            return m_trainer->append_indexed_pool(klvr::engine::make_indexed_pool(
                ip, ni, wp, nw, f16, tp, nt, spatial_size, grid_width, m_trainer->output_dim()));
        });
    }

    // A dense (n_rows, n_out) C-contiguous float16 or float32 row array (writeable when it is
    // written into); true for float16.
    static bool check_row_values(const py::array& values_obj, int n_out, bool written) {
        // Comparing with the native dtypes also turns away byte-swapped arrays, whose raw bytes
        // would otherwise be taken for different numbers.
        const bool f16 = values_obj.dtype().equal(py::dtype("float16"));
        if (!f16 && !values_obj.dtype().equal(py::dtype::of<float>())) {
            throw py::type_error("values must be float16 or float32, got " +
                                 std::string(py::str(values_obj.dtype())));
        }
        // The callers hand on a bare pointer with no strides, so row i must begin at element i *
        // n_out. A view such as a[:, ::2] breaks this and is refused. ndim is tested first because
        // shape(1) does not exist for a 1D array.
        if (values_obj.ndim() != 2 || values_obj.shape(1) != n_out ||
            !(values_obj.flags() & py::array::c_style) || (written && !values_obj.writeable())) {
            throw std::invalid_argument(std::string("values must be a ") +
                                        (written ? "writeable " : "") + "C-contiguous (n_rows, " +
                                        std::to_string(n_out) + ") array, got " +
                                        klvr::python::shape_text(values_obj));
        }
        return f16;
    }

    // The rows of a dense (n_rows, output_dim) value array that `valid` marks, gathered
    // straight into a new pool in the array's own element type: no index or target copy
    // on the caller's side, none beside the pool's own.
    size_t append_masked_pool(const py::array& values_obj, const py::array& valid_obj, const Float32Array& times_obj,
                              int64_t spatial_size, int64_t grid_width) {
        // n_out sets the row width for both the array check and the pool, so the two cannot
        // disagree.
        const int n_out = m_trainer->output_dim();
        const bool f16 = check_row_values(values_obj, n_out, false);
        auto valid = klvr::python::flat_array<bool>(valid_obj, "valid");
        const size_t n_rows = static_cast<size_t>(values_obj.shape(0));
        // valid is walked with the row count of values, so a shorter array would be read past its
        // end.
        if (static_cast<size_t>(valid.size()) != n_rows) {
            throw std::invalid_argument("valid has " + std::to_string(valid.size()) + " entries, values has " +
                                        std::to_string(n_rows) + " rows");
        }
        // Exactly 2^32 rows are still allowed, because the largest index is then 4294967295, the
        // last one that 32 bits can hold.
        if (n_rows > (uint64_t{1} << 32)) {
            throw std::invalid_argument("values has " + std::to_string(n_rows) +
                                        " rows; pool indices are 32-bit");
        }
        auto times = klvr::python::flat_array<float>(times_obj.obj, "times");
        const float* tp = times.data();
        const size_t nt = static_cast<size_t>(times.size());
        // Rows are ordered frame after frame, and each row index has to name one pixel of one
        // frame: 3 frames of 1000 pixels need exactly 3000 rows, counting those that valid leaves
        // out.
        if (n_rows != static_cast<uint64_t>(spatial_size) * nt) {
            throw std::invalid_argument("values has " + std::to_string(n_rows) + " rows, expected spatial_size " +
                                        std::to_string(spatial_size) + " times " + std::to_string(nt) + " frames");
        }
        const bool* vp = valid.data();
        // Borrowed from the caller's array, which the call keeps alive; the masked rows are read
        // from it only while the pool is being filled.
        const void* src = values_obj.data();
        return m_lock.exclusive([&] {
            // an empty pool carries the checked grid and frame times
            klvr::engine::IndexedPool pool = klvr::engine::make_indexed_pool(
                nullptr, 0, nullptr, 0, f16, tp, nt, spatial_size, grid_width, n_out);
            // Must come after the pool has been made with the same f16 and n_out, since src is
            // untyped and its element type is known only through the pool.
            klvr::engine::fill_masked_pool(pool, src, vp, n_rows, n_out);
            // std::move lets the trainer take over the filled pool instead of duplicating its
            // samples; pool must not be used after this.
            return m_trainer->append_indexed_pool(std::move(pool));
        });
    }

    // The selected pool's targets written back into their rows of a dense (n_rows, output_dim)
    // array of the pool's element type; other rows are left as they are.
    void write_pool_rows(const py::array& values_obj) {
        const int n_out = m_trainer->output_dim();
        // Passing true demands a writeable array, and this has to come before the const_cast
        // below.
        const bool f16 = check_row_values(values_obj, n_out, true);
        // The array arrives by const reference, so data() gives a const pointer. The cast is valid
        // because check_row_values has just confirmed that the buffer may be written.
        void* dst = const_cast<void*>(values_obj.data());
        const size_t n_rows = static_cast<size_t>(values_obj.shape(0));
        m_lock.exclusive([&] {
            // The reference is valid only inside the lock: another thread could select a different
            // pool or clear them all as soon as it is released.
            const klvr::engine::IndexedPool& pool = m_trainer->selected_training_pool();
            // Compared under the lock, as the selected pool may have changed since the call began.
            // On a mismatch the throw comes before any write, so the caller's array is unchanged.
            if (pool.f16 != f16) {
                throw py::type_error(std::string("the pool holds ") + (pool.f16 ? "float16" : "float32") +
                                     " targets, values are " + (f16 ? "float16" : "float32"));
            }
            klvr::engine::scatter_pool_targets(pool, dst, n_rows, n_out);
        });
    }

    // (indices int64, targets (count, output_dim) in the pool's element type) of samples
    // [first, first + count) of the selected pool, in pool order.
    py::tuple pool_samples(int64_t first, int64_t count) {
        // Both values must be non-negative before they are cast to uint64_t. Their unsigned sum
        // then cannot wrap, since two int64_t values add up to less than 2^64.
        if (first < 0 || count < 0) {
            throw std::invalid_argument("first and count must not be negative, got " + std::to_string(first) +
                                        " and " + std::to_string(count));
        }
        const int n_out = m_trainer->output_dim();
        bool f16 = false;
        // The work is split over two locked sections. The first checks the range and learns the
        // element type, the arrays are then created in between, where the GIL is available, and
        // the second copies the samples.
        m_lock.exclusive([&] {
            const klvr::engine::IndexedPool& pool = m_trainer->selected_training_pool();
            // With first = 10 and count = 5 the pool needs at least 15 samples. A count of 0 at
            // the very end passes and gives empty arrays.
            if (static_cast<uint64_t>(first) + static_cast<uint64_t>(count) > pool.n_samples) {
                throw std::out_of_range("samples [" + std::to_string(first) + ", " + std::to_string(first + count) +
                                        ") are beyond the pool's " + std::to_string(pool.n_samples));
            }
            f16 = pool.f16;
        });
        // Allocated only after the range check, so an absurd count is reported as out of range
        // instead of as a failed allocation.
        py::array_t<int64_t> indices(static_cast<py::ssize_t>(count));
        py::array targets(f16 ? py::dtype("float16") : py::dtype::of<float>(),
                          {static_cast<py::ssize_t>(count), static_cast<py::ssize_t>(n_out)});
        int64_t* ip = indices.mutable_data();
        // Addressed as bytes, so that one copy loop serves both float16 and float32 targets.
        auto* tp = static_cast<uint8_t*>(targets.mutable_data());
        m_lock.exclusive([&] {
            const klvr::engine::IndexedPool& pool = m_trainer->selected_training_pool();
            // The lock was released in between, so another thread may have selected, cleared or
            // replaced the pool. Without this second check a smaller pool would be read past its
            // end, and a change of type would make the row size wrong for targets.
            if (static_cast<uint64_t>(first) + static_cast<uint64_t>(count) > pool.n_samples || pool.f16 != f16) {
                throw std::runtime_error("the training pool changed while its samples were read");
            }
            // A record is a 32-bit index followed by the targets of that sample. For 12 float16
            // outputs a record has 28 bytes, of which 24 are targets; this must equal the byte
            // length of one row of the output array.
            const size_t row_bytes = pool.record_bytes - sizeof(uint32_t);
            for (int64_t i = 0; i < count; ++i) {
                // Finds the record by its byte offset: with 28-byte records, sample 3 starts at
                // byte 84.
                const uint8_t* rec = pool.records.data() + static_cast<size_t>(first + i) * pool.record_bytes;
                uint32_t index;
                // memcpy is used because a record need not start at a multiple of four. With 3
                // float16 outputs a record has 10 bytes, so the second index sits at byte 10.
                std::memcpy(&index, rec, sizeof index);
                // Widens from unsigned 32 bits to int64, so indices from 2^31 upwards stay
                // positive.
                ip[i] = index;
                // The target bytes are copied unconverted, which is why the output array was
                // created with the pool's own element type.
                std::memcpy(tp + static_cast<size_t>(i) * row_bytes, rec + sizeof index, row_bytes);
            }
        });
        return py::make_tuple(indices, targets);
    }

    // The choice persists in the trainer and is shared by all threads using this object.
    // write_pool_rows, pool_samples and the pool steps work on whatever was selected last.
    size_t select_pool(int64_t index) {
        return m_lock.exclusive([&] { return m_trainer->select_pool(index); });
    }

    // Waits for a running step or copy to finish, so no pool disappears while another method is
    // still reading it.
    void clear_pools() {
        m_lock.exclusive([&] { m_trainer->clear_pools(); });
    }

    // Passes on a CDF computed by the caller, in contrast to refresh_pool_cdf, which has the
    // trainer compute it. The length goes along unchecked by this method.
    size_t update_pool_cdf(const Float32Array& obj) {
        auto cdf = klvr::python::flat_array<float>(obj.obj, "cdf");
        const float* p = cdf.data();
        const size_t n = static_cast<size_t>(cdf.size());
        return m_lock.exclusive([&] { return m_trainer->update_pool_cdf(p, n); });
    }

    // Stores the exponent only; no CDF is rebuilt by this call itself, so refresh_pool_cdf is a
    // separate call.
    void set_alpha(double alpha) {
        m_lock.exclusive([&] { m_trainer->set_importance_alpha(alpha); });
    }

    // Runs entirely inside the lock, so the weights cannot change halfway through the rebuild and
    // other calls wait until it ends.
    size_t refresh_pool_cdf() {
        return m_lock.exclusive([&] { return m_trainer->refresh_pool_cdf(); });
    }

    // Sampling and update happen in one locked call, so the pool cannot be switched between the
    // two. The async binding calls this too and drops the loss.
    double step_from_pool(int64_t batch_size, double lr, bool importance) {
        return m_lock.exclusive([&] { return m_trainer->train_step_from_pool(batch_size, lr, importance); });
    }

    // The caller decides which samples are used instead of a random draw: start 5, stride 3 and
    // batch size 4 take samples 5, 8, 11 and 14 of a pool of 20.
    double step_from_range(int64_t start, int64_t stride, int64_t batch_size, double lr) {
        return m_lock.exclusive([&] { return m_trainer->train_step_from_pool_range(start, stride, batch_size, lr); });
    }

    // Performs a real training step and so changes the weights just as step_from_pool does; it is
    // not a dry run. The step's return value is dropped, and the figures are taken from the
    // profile.
    py::list profile_from_pool(int64_t batch_size, double lr, bool importance) {
        // Local to this call, so it can be read after the lock is released without another
        // thread's step overwriting it.
        StepProfile profile;
        m_lock.exclusive([&] { m_trainer->train_step_from_pool(batch_size, lr, importance, &profile); });
        py::list figures;
        // Appending creates Python floats, which needs the GIL, so it waits until the locked
        // section is over.
        for (double f : profile.figures()) figures.append(f);
        return figures;
    }

private:
    // Two borrowed pointers and the number of samples they share. It owns nothing, so it must not
    // be stored beyond the call that made it.
    struct Batch {
        const float* coords;
        const float* targets;
        size_t n;
    };
    // Checks a pair of arrays for the three methods that take a batch directly. The coordinates
    // determine n and the targets have to fit it, either as (n, output_dim) or flat.
    Batch batch(const Float32Array& c_obj, const Float32Array& t_obj) const {
        auto coords = klvr::python::float32_array(c_obj, "coords");
        auto targets = klvr::python::float32_array(t_obj, "targets");
        const size_t n = klvr::python::coord_rows(coords);
        check_targets(targets, n, output_dim());
        // The caller's objects keep the buffers alive for the duration of the call.
        return {coords.data(), targets.data(), n};
    }

    // Set once in the constructor and never replaced, so the methods use it without a null test.
    std::unique_ptr<Trainer> m_trainer;
    // Taken by every method that reaches trainer state other than the two sizes. Public methods do
    // not call each other while holding it; the shared helper batch runs before it is taken.
    klvr::python::EngineLock m_lock{"NativeTrainer"};
};

}  // namespace

namespace klvr::python {

// Registers the class under names that partly differ from the C++ methods, for example pool_count
// as resident_training_pool_count. Python code depends on the strings and argument names given
// here, so a C++ method can be renamed freely while these cannot.
void bind_trainer(py::module_& m) {
    py::class_<PyTrainer>(m, "NativeTrainer",
                          "CPU trainer of one neural field: MSE loss, Adam, host-resident training pools. "
                          "Calls from several threads run one at a time.")
        .def(py::init<const JsonText&>(), py::arg("config_json"),
             "Build the trainer of the model `config_json` describes (ValueError outside the native "
             "profile or the engine's limits); the weights start at zero.")
        .def_property_readonly("output_dim", &PyTrainer::output_dim, "Values per sample: bands times block pixels.")
        .def_property_readonly("weight_count", &PyTrainer::weight_count, "Length of the flat weight buffer.")
        .def_property_readonly("step", &PyTrainer::step, "Adam updates since the weights were set.")
        .def_property_readonly("adapter_name", [](const PyTrainer&) { return std::string("CPU"); },
                               "The device: \"CPU\".")
        .def_property_readonly("resident_training_pool_count", &PyTrainer::pool_count, "Training pools held.")
        .def_property_readonly("resident_training_pool_total", &PyTrainer::pool_total,
                               "Samples in all training pools.")
        .def("weights", &PyTrainer::weights, "A copy of the flat float32 weights.")
        .def("load_weights", &PyTrainer::load_weights, py::arg("weights"),
             "Replace the weights (exactly `weight_count` float32 values) and reset Adam; returns the count.")
        .def("initialize_weights", &PyTrainer::initialize_weights, py::arg_v("seed", 42, "42"),
             "Grids uniform in [-1e-4, 1e-4], MLP layers uniform in +-1/sqrt(fan_in), from `seed`; "
             "resets Adam and seeds pool sampling. Returns the weight count.")
        .def("set_loss_weights", &PyTrainer::set_loss_weights, py::arg("weights"),
             "One finite, non-negative float32 weight per output for the loss; returns the count.")
        .def("forward", &PyTrainer::forward, py::arg("coords"),
             "The model at (N, 3) float32 rows of (x, y, t): an (N, output_dim) float32 array.")
        .def("mse_loss", &PyTrainer::mse_loss, py::arg("coords"), py::arg("targets"),
             "Mean over samples and outputs of loss weight times squared error.")
        .def("loss_and_gradients", &PyTrainer::loss_and_gradients, py::arg("coords"), py::arg("targets"),
             "(loss, gradient of every weight in flat order); the weights are unchanged.")
        .def("train_step", &PyTrainer::train_step, py::arg("coords"), py::arg("targets"), py::arg("lr"),
             "One Adam update on the batch with learning rate `lr`; returns the loss before it.")
        .def("append_indexed_training_pool", &PyTrainer::append_indexed_pool, py::arg("indices"),
             py::arg("target_words"), py::arg("targets_f16"), py::arg("times"), py::arg("spatial_size"),
             py::arg("grid_width"),
             "Add a pool of samples named by global index into a (frame, row, column) cube of "
             "`spatial_size` pixels per frame and `grid_width` columns, with their targets (binary16 "
             "pairs when `targets_f16`, else float32 bit patterns) and the frames' `times`; returns "
             "its index.")
        .def("training_pool_samples", &PyTrainer::pool_samples, py::arg("first"), py::arg("count"),
             "(indices int64, targets (count, output_dim)) of samples [first, first + count) of the "
             "selected pool, in pool order.")
        .def("write_training_pool_rows", &PyTrainer::write_pool_rows, py::arg("values"),
             "Writes the selected pool's targets back into their rows of a dense (n_rows, "
             "output_dim) array of the pool's element type.")
        .def("append_masked_training_pool", &PyTrainer::append_masked_pool, py::arg("values"), py::arg("valid"),
             py::arg("times"), py::arg("spatial_size"), py::arg("grid_width"),
             "Add a pool of the rows of `values` ((frames * spatial_size, output_dim) float16 or "
             "float32, targets kept in that type) that the bool array `valid` marks, each named by "
             "its row index, with the frames' `times`; returns its index.")
        .def("select_training_pool", &PyTrainer::select_pool, py::arg("index"),
             "Draw later pool steps from pool `index`; returns it.")
        .def("clear_training_pools", &PyTrainer::clear_pools, "Drop every training pool.")
        .def("update_training_pool_cdf", &PyTrainer::update_pool_cdf, py::arg("cdf"),
             "Set the selected pool's importance CDF (one non-decreasing float32 per sample).")
        .def("set_training_pool_importance_alpha", &PyTrainer::set_alpha, py::arg("alpha"),
             "The exponent that turns a sample's error into its importance.")
        .def("refresh_training_pool_cdf", &PyTrainer::refresh_pool_cdf,
             "Rebuild the selected pool's CDF from the current model; returns the pool size.")
        .def("train_step_from_pool", &PyTrainer::step_from_pool, py::arg("batch_size"), py::arg("lr"),
             py::arg_v("importance", false, "False"),
             "One update on `batch_size` samples drawn from the selected pool, uniformly or by its CDF; "
             "returns the loss.")
        // On the CPU a queued step is simply run now; nothing is left pending.
        .def("train_step_from_pool_async",
             [](PyTrainer& t, int64_t b, double lr, bool imp) { t.step_from_pool(b, lr, imp); },
             py::arg("batch_size"), py::arg("lr"), py::arg_v("importance", false, "False"),
             "train_step_from_pool without its loss (on the CPU the step runs at once).")
        .def("train_step_from_pool_range", &PyTrainer::step_from_range, py::arg("start"), py::arg("stride"),
             py::arg("batch_size"), py::arg("lr"),
             "One update on samples start, start + stride, ... of the selected pool (wrapping at its "
             "end); returns the loss.")
        .def("train_step_from_pool_range_async",
             [](PyTrainer& t, int64_t s, int64_t st, int64_t b, double lr) { t.step_from_range(s, st, b, lr); },
             py::arg("start"), py::arg("stride"), py::arg("batch_size"), py::arg("lr"),
             "train_step_from_pool_range without its loss (on the CPU the step runs at once).")
        .def("profile_train_step_from_pool", &PyTrainer::profile_from_pool, py::arg("batch_size"),
             py::arg("lr"), py::arg_v("importance", false, "False"),
             "train_step_from_pool, timed: the loss, then the milliseconds of sampling, backward, "
             "forward, hash forward, MLP forward, loss, MLP input gradient, hash gradient, MLP "
             "gradient, Adam and the whole step.");
}

}  // namespace klvr::python
