#pragma once
/// Adam over one flat weight vector, fused: one pass reads each gradient, updates the two
/// moments and the weight, and clears the gradient for the next step.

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

/// One update of `n` weights at step `step` (1 for the first update). `grad` is zero afterwards.
/// Runs in parallel over fixed ranges; each weight's arithmetic is independent, so the result
/// does not depend on the thread count.
void adam_update(float* weights, float* grad, float* m, float* v, size_t n, double learning_rate,
                 uint64_t step, const AdamSettings& settings = {});

}  // namespace klvr::engine
