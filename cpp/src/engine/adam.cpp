#include "klvr/engine/adam.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "klvr/engine/kernels.h"
#include "klvr/util/parallel.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace klvr::engine {
namespace {

// PyTorch's form: w -= (lr / bias1) * m / (sqrt(v) / sqrt(bias2) + eps).
inline void adam_scalar(float* w, float* grad, float* m, float* v, size_t i0, size_t n, const AdamStep& s) {
    for (size_t i = i0; i < n; ++i) {
        const float g = grad[i];
        const float mi = s.b1 * m[i] + s.c1 * g;
        const float vi = s.b2 * v[i] + s.c2 * (g * g);
        m[i] = mi;
        v[i] = vi;
        w[i] -= s.step_size * (mi / (std::sqrt(vi) * s.inv_sqrt_bias2 + s.eps));
        grad[i] = 0.0f;
    }
}

#if defined(__x86_64__)
// A streamed update also reads the weights and moments ahead with the non-temporal hint, so
// that they too pass the shared cache by (the gradient, just summed, may still be in it).
constexpr size_t kStreamAhead = 512;  // floats

inline void prefetch_past_cache(const float* w, const float* m, const float* v, size_t i, size_t n) {
    if (i + kStreamAhead >= n) return;
    _mm_prefetch(reinterpret_cast<const char*>(w + i + kStreamAhead), _MM_HINT_NTA);
    _mm_prefetch(reinterpret_cast<const char*>(m + i + kStreamAhead), _MM_HINT_NTA);
    _mm_prefetch(reinterpret_cast<const char*>(v + i + kStreamAhead), _MM_HINT_NTA);
}

// Without FMA in the target the compiler cannot fuse a product into a sum: the scalar rounding.
// Stream: n is whole cache lines from a line's start, stored past the cache.
template <bool Stream>
__attribute__((target("avx2"))) void adam_avx2(float* w, float* grad, float* m, float* v, size_t n,
                                               const AdamStep& s) {
    const __m256 b1 = _mm256_set1_ps(s.b1), c1 = _mm256_set1_ps(s.c1), b2 = _mm256_set1_ps(s.b2),
                 c2 = _mm256_set1_ps(s.c2), isb2 = _mm256_set1_ps(s.inv_sqrt_bias2), eps = _mm256_set1_ps(s.eps),
                 lr = _mm256_set1_ps(s.step_size);
    auto store = [](float* p, __m256 x) __attribute__((target("avx2"))) {
        if constexpr (Stream) {
            _mm256_stream_ps(p, x);
        } else {
            _mm256_storeu_ps(p, x);
        }
    };
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        if (Stream && i % 16 == 0) prefetch_past_cache(w, m, v, i, n);
        const __m256 g = _mm256_loadu_ps(grad + i);
        const __m256 mi = _mm256_add_ps(_mm256_mul_ps(b1, _mm256_loadu_ps(m + i)), _mm256_mul_ps(c1, g));
        const __m256 vi = _mm256_add_ps(_mm256_mul_ps(b2, _mm256_loadu_ps(v + i)),
                                        _mm256_mul_ps(c2, _mm256_mul_ps(g, g)));
        store(m + i, mi);
        store(v + i, vi);
        const __m256 den = _mm256_add_ps(_mm256_mul_ps(_mm256_sqrt_ps(vi), isb2), eps);
        store(w + i, _mm256_sub_ps(_mm256_loadu_ps(w + i), _mm256_mul_ps(lr, _mm256_div_ps(mi, den))));
        store(grad + i, _mm256_setzero_ps());
    }
    if (Stream) _mm_sfence();
    adam_scalar(w, grad, m, v, i, n, s);
}

// AVX-512 has FMA: every product is explicitly rounded so that none is fused into its sum.
// (The zero-masked forms: GCC 12 warns on the unmasked ones' undefined pass-through.)
__attribute__((target("avx512f"))) inline __m512 mul_r(__m512 a, __m512 b) {
    return _mm512_maskz_mul_round_ps(0xffff, a, b, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}
__attribute__((target("avx512f"))) inline __m512 add_r(__m512 a, __m512 b) {
    return _mm512_maskz_add_round_ps(0xffff, a, b, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

// Stream: n is whole cache lines from a line's start, stored past the cache.
template <bool Stream>
__attribute__((target("avx512f"))) void adam_avx512(float* w, float* grad, float* m, float* v, size_t n,
                                                    const AdamStep& s) {
    const __m512 b1 = _mm512_set1_ps(s.b1), c1 = _mm512_set1_ps(s.c1), b2 = _mm512_set1_ps(s.b2),
                 c2 = _mm512_set1_ps(s.c2), isb2 = _mm512_set1_ps(s.inv_sqrt_bias2), eps = _mm512_set1_ps(s.eps),
                 lr = _mm512_set1_ps(s.step_size);
    auto store = [](float* p, __mmask16 k, __m512 x) __attribute__((target("avx512f"))) {
        if constexpr (Stream) {
            _mm512_stream_ps(p, x);
        } else {
            _mm512_mask_storeu_ps(p, k, x);
        }
    };
    for (size_t i = 0; i < n; i += 16) {
        if (Stream) prefetch_past_cache(w, m, v, i, n);
        const __mmask16 k = n - i >= 16 ? __mmask16(0xffff) : __mmask16((1u << (n - i)) - 1);
        const __m512 g = _mm512_maskz_loadu_ps(k, grad + i);
        const __m512 mi = add_r(mul_r(b1, _mm512_maskz_loadu_ps(k, m + i)), mul_r(c1, g));
        const __m512 vi = add_r(mul_r(b2, _mm512_maskz_loadu_ps(k, v + i)), mul_r(c2, mul_r(g, g)));
        store(m + i, k, mi);
        store(v + i, k, vi);
        const __m512 den = add_r(mul_r(_mm512_maskz_sqrt_ps(0xffff, vi), isb2), eps);
        const __m512 step = mul_r(lr, _mm512_maskz_div_ps(0xffff, mi, den));
        store(w + i, k, _mm512_maskz_sub_ps(0xffff, _mm512_maskz_loadu_ps(k, w + i), step));
        store(grad + i, k, _mm512_setzero_ps());
    }
    if (Stream) _mm_sfence();
}

// Whether the four arrays lie at one offset within a cache line, so that their whole lines
// can be streamed together.
bool same_line_offset(const float* w, const float* g, const float* m, const float* v) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(w);
    return ((a ^ reinterpret_cast<uintptr_t>(g)) | (a ^ reinterpret_cast<uintptr_t>(m)) |
            (a ^ reinterpret_cast<uintptr_t>(v))) % 64 == 0;
}
#endif

}  // namespace

AdamStep adam_step(double learning_rate, uint64_t step, const AdamSettings& s) {
    const double t = static_cast<double>(step);
    const double bias1 = 1.0 - std::pow(s.beta1, t);
    const double bias2 = 1.0 - std::pow(s.beta2, t);
    AdamStep a;
    a.step_size = static_cast<float>(learning_rate / bias1);
    a.inv_sqrt_bias2 = static_cast<float>(1.0 / std::sqrt(bias2));
    a.b1 = static_cast<float>(s.beta1);
    a.c1 = static_cast<float>(1.0 - s.beta1);
    a.b2 = static_cast<float>(s.beta2);
    a.c2 = static_cast<float>(1.0 - s.beta2);
    a.eps = static_cast<float>(s.epsilon);
    return a;
}

void adam_apply(float* weights, float* grad, float* m, float* v, size_t n, const AdamStep& step, bool stream) {
#if defined(__x86_64__)
    const KernelSet set = active_kernel_set();
    if (set == KernelSet::Avx512 || set == KernelSet::Avx2) {
        const auto kept = set == KernelSet::Avx512 ? adam_avx512<false> : adam_avx2<false>;
        if (!stream || !same_line_offset(weights, grad, m, v)) return kept(weights, grad, m, v, n, step);
        // the head up to the first whole line and the tail after the last are kept
        constexpr size_t kLine = 64 / sizeof(float);
        const size_t head = std::min(n, (kLine - reinterpret_cast<uintptr_t>(weights) / sizeof(float) % kLine) % kLine);
        const size_t lines = (n - head) / kLine * kLine;
        kept(weights, grad, m, v, head, step);
        (set == KernelSet::Avx512 ? adam_avx512<true> : adam_avx2<true>)(weights + head, grad + head, m + head,
                                                                         v + head, lines, step);
        const size_t tail = head + lines;
        return kept(weights + tail, grad + tail, m + tail, v + tail, n - tail, step);
    }
#endif
    adam_scalar(weights, grad, m, v, 0, n, step);
}

void adam_update(float* weights, float* grad, float* m, float* v, size_t n, double learning_rate,
                 uint64_t step, const AdamSettings& settings) {
    const AdamStep s = adam_step(learning_rate, step, settings);
    constexpr size_t kRange = size_t{1} << 15;
    const bool stream = n >= kStreamedAdam;
    util::for_chunks(n, kRange, [&](size_t first, size_t end) {
        adam_apply(weights + first, grad + first, m + first, v + first, end - first, s, stream);
    });
}

}  // namespace klvr::engine
