#pragma once
/// Adam over one flat weight vector, fused: one pass reads each gradient, updates the two
/// moments and the weight, and clears the gradient for the next step. Every kernel variant
/// (klvr/engine/kernels.h) runs the same float operations in the same order, so the update is
/// bit for bit the same in all of them.

#include <cstddef>
#include <cstdint>

namespace klvr::engine {

/// The optimiser's settings; the defaults are PyTorch's, so a native run and a PyTorch run
/// of the same field follow the same trajectory.
struct AdamSettings {
    double beta1 = 0.9;
    double beta2 = 0.999;
    double epsilon = 1e-8;
};

/// The float32 constants of one update: bias corrections of the step folded in.
struct AdamStep {
    float step_size = 0, inv_sqrt_bias2 = 0, b1 = 0, c1 = 0, b2 = 0, c2 = 0, eps = 0;
};

/// The constants of the update at step `step` (1 for the first update).
AdamStep adam_step(double learning_rate, uint64_t step, const AdamSettings& settings = {});

/// One update of `n` weights on the calling thread by the active kernel set; `grad` is zero
/// afterwards. For callers that update a block while its gradient is still in cache.
/// `stream`: the SIMD kernels store whole cache lines past the caches, for an update too large
/// to stay in them, whose stores would only evict what other threads still read. The
/// arithmetic, and so the result, is the same either way.
void adam_apply(float* weights, float* grad, float* m, float* v, size_t n, const AdamStep& step,
                bool stream = false);

/// Updates of at least this many weights (1 MiB of each array, a core's L2) stream their stores.
inline constexpr size_t kStreamedAdam = size_t{1} << 18;

/// One update of `n` weights at step `step` (1 for the first update). `grad` is zero afterwards.
/// Runs in parallel over fixed ranges; each weight's arithmetic is independent, so the result
/// does not depend on the thread count.
void adam_update(float* weights, float* grad, float* m, float* v, size_t n, double learning_rate,
                 uint64_t step, const AdamSettings& settings = {});

}  // namespace klvr::engine
