#include "klvr/engine/adam.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>

#include <cmath>

namespace klvr::engine {

void adam_update(float* weights, float* grad, float* m, float* v, size_t n, double learning_rate,
                 uint64_t step, const AdamSettings& s) {
    const double t = static_cast<double>(step);
    const double bias1 = 1.0 - std::pow(s.beta1, t);
    const double bias2 = 1.0 - std::pow(s.beta2, t);
    // PyTorch's form: w -= (lr / bias1) * m / (sqrt(v) / sqrt(bias2) + eps).
    const float step_size = static_cast<float>(learning_rate / bias1);
    const float inv_sqrt_bias2 = static_cast<float>(1.0 / std::sqrt(bias2));
    const float b1 = static_cast<float>(s.beta1), c1 = static_cast<float>(1.0 - s.beta1);
    const float b2 = static_cast<float>(s.beta2), c2 = static_cast<float>(1.0 - s.beta2);
    const float eps = static_cast<float>(s.epsilon);
    constexpr size_t kRange = size_t{1} << 15;
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, n, kRange),
        [&](const tbb::blocked_range<size_t>& r) {
            for (size_t i = r.begin(); i < r.end(); ++i) {
                const float g = grad[i];
                const float mi = b1 * m[i] + c1 * g;
                const float vi = b2 * v[i] + c2 * (g * g);
                m[i] = mi;
                v[i] = vi;
                weights[i] -= step_size * (mi / (std::sqrt(vi) * inv_sqrt_bias2 + eps));
                grad[i] = 0.0f;
            }
        },
        tbb::simple_partitioner());
}

}  // namespace klvr::engine
