#pragma once
/// The engine's CPU trainer: one neural field (hash grids + bias-free ReLU MLP over the flat
/// weight buffer) trained with an MSE loss and Adam, from host arrays or from resident pools.
/// Every step runs on oneTBB with a fixed partition of the batch and a fixed reduction order,
/// so results for a seed do not depend on the thread count (the gradient of a small grid table
/// is summed per fixed segment of the batch, then over the segments in order). They may differ between kernel
/// variants (klvr/engine/kernels.h) within float32 rounding. A trainer is used by one thread at
/// a time; callers on several threads serialise their calls.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "klvr/engine/adam.h"
#include "klvr/engine/model_config.h"
#include "klvr/engine/training_pool.h"
#include "klvr/util/large_pages.h"

namespace klvr::engine {

/// Largest batch a gradient step takes (its buffers grow with it).
inline constexpr size_t kMaxTrainBatch = size_t{1} << 24;

/// Wall-clock figures of one profiled update, in milliseconds (loss first), in the order the
/// adapter reads them.
struct StepProfile {
    double loss = 0, sample_ms = 0, backward_ms = 0, forward_ms = 0, hash_forward_ms = 0,
           mlp_forward_ms = 0, loss_ms = 0, mlp_input_gradient_ms = 0, hash_gradient_ms = 0,
           mlp_gradient_ms = 0, adam_ms = 0, host_total_ms = 0;
    std::array<double, 12> figures() const {
        return {loss, sample_ms, backward_ms, forward_ms, hash_forward_ms, mlp_forward_ms, loss_ms,
                mlp_input_gradient_ms, hash_gradient_ms, mlp_gradient_ms, adam_ms, host_total_ms};
    }
};

class Trainer {
public:
    /// Parses the model configuration (std::invalid_argument on a bad one).
    explicit Trainer(std::string_view config_json);
    ~Trainer();
    Trainer(const Trainer&) = delete;
    Trainer& operator=(const Trainer&) = delete;

    const ModelConfig& config() const { return m_config; }
    int output_dim() const { return m_config.output_dim(); }
    size_t weight_count() const { return m_weights.size(); }
    uint64_t step() const { return m_step; }
    /// Offsets of the components in the flat buffer: spatial grid, phenology grid, MLP, end.
    std::array<size_t, 4> component_offsets() const;

    const util::LargePageVector<float>& weights() const { return m_weights; }
    /// Replaces the weights (exactly weight_count values) and resets the optimiser state.
    size_t load_weights(const float* values, size_t n);
    /// Grids uniform in [-1e-4, 1e-4]; each MLP layer uniform in [-1/sqrt(fan_in), 1/sqrt(fan_in)]
    /// (PyTorch's Linear default), fan_in being the layer's padded input width; the rows of the
    /// last block past the outputs are zero. Resets the optimiser and seeds pool sampling.
    size_t initialize_weights(uint64_t seed);
    /// One weight per output for the loss (n == output_dim, finite, not negative).
    size_t set_loss_weights(const float* values, size_t n);

    /// coords: n rows of (x, y, t); out: n rows of output_dim values.
    void forward(const float* coords, size_t n, float* out);
    /// mean over samples and outputs of loss_weight * (prediction - target)^2.
    double mse_loss(const float* coords, const float* targets, size_t n);
    /// The loss and its gradient with respect to every weight, in flat weight order.
    double loss_and_gradients(const float* coords, const float* targets, size_t n, float* gradients);
    /// One Adam update with learning rate `lr`; returns the loss before the update. Refuses
    /// non-finite coordinates and targets (std::invalid_argument), as loss_and_gradients does.
    double train_step(const float* coords, const float* targets, size_t n, double lr,
                      StepProfile* profile = nullptr);

    // Resident pools. Each append makes a new pool and returns its index; the first one is
    // selected until select_pool picks another.
    size_t append_indexed_pool(IndexedPool pool);
    size_t select_pool(int64_t index);
    void clear_pools();
    size_t pool_count() const { return m_pools.size(); }
    size_t pool_total() const;
    /// The selected pool; throws std::runtime_error when there is none.
    const IndexedPool& selected_training_pool() const { return selected_pool(); }
    /// Sets the selected pool's importance CDF (one non-decreasing entry per sample).
    size_t update_pool_cdf(const float* cdf, size_t n);
    void set_importance_alpha(double alpha);
    /// Rebuilds the selected pool's CDF from the current model: importance of a sample is its
    /// weighted squared error raised to alpha.
    size_t refresh_pool_cdf();
    /// One update on `batch` samples drawn with replacement from the selected pool, uniformly
    /// or (importance) by its CDF. An unprofiled step draws and orders the batch of the next
    /// step of the same kind while its own grid gradient is summed; the next step uses it when
    /// nothing it depends on changed (the draws are the same either way).
    double train_step_from_pool(int64_t batch, double lr, bool importance, StepProfile* profile = nullptr);
    /// One update on samples start, start + stride, ... of the selected pool (wrapping at its end).
    double train_step_from_pool_range(int64_t start, int64_t stride, int64_t batch, double lr);

private:
    struct Impl;
    const IndexedPool& selected_pool() const;
    double step_on_batch(size_t n, double lr, StepProfile* profile);
    /// The batch sorted by position into m_sorted_coords and m_sorted_targets.
    void order_batch(const float* coords, const float* targets, size_t n);
    /// The same into the given arrays.
    void order_batch_into(const float* coords, const float* targets, size_t n, std::vector<float>& sorted_coords,
                          std::vector<float>& sorted_targets);
    /// The step's phases: order the batch (unless `ordered`: already in m_sorted_*), one
    /// gradient pass (forward, loss, MLP backward, grid scatter) with Adam applied to each
    /// component as its gradient completes, timing; `beside` runs during the grid scatter.
    double gradient_step(const float* coords, const float* targets, size_t n, double lr, StepProfile* profile,
                         bool ordered = false, const std::function<void()>* beside = nullptr);
    /// `n` draws from the selected pool for the step whose counter is `step` into
    /// m_batch_coords and m_batch_targets.
    void draw_batch(size_t n, bool importance, uint64_t step);

    // What a drawn-ahead batch was drawn for; it is used only if the next step matches.
    struct DrawnAhead {
        bool valid = false;
        size_t pool = 0;
        size_t batch = 0;
        bool importance = false;
        uint64_t step = 0, seed = 0, pools_version = 0;
    };

    ModelConfig m_config;
    util::LargePageVector<float> m_weights, m_grad, m_adam_m, m_adam_v;
    std::vector<float> m_loss_weights;
    uint64_t m_step = 0;
    uint64_t m_seed = 0;
    double m_alpha = 1.0;
    AdamSettings m_adam;
    std::vector<IndexedPool> m_pools;
    size_t m_selected = 0;
    std::vector<float> m_batch_coords, m_batch_targets, m_sorted_coords, m_sorted_targets;
    std::vector<float> m_ahead_coords, m_ahead_targets;  // the next step's batch, ordered
    DrawnAhead m_ahead;
    uint64_t m_pools_version = 0;  // changes with every change of the pools or their CDFs
    std::vector<std::pair<uint64_t, uint32_t>> m_order, m_order_keys;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace klvr::engine
