#include "klvr/engine/gemm.h"

#include <algorithm>

#include "klvr/engine/kernels.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define KLVR_X86 1
#endif

namespace klvr::engine {
namespace {

// Portable kernel: the compiler vectorises the j loop with the baseline instruction set.
void gemm_generic(const float* A, size_t lda, size_t n, size_t k, const float* B, size_t ldb,
                  size_t m, float* C, size_t ldc, bool relu) {
    for (size_t i = 0; i < n; ++i) {
        float* c = C + i * ldc;
        std::fill(c, c + m, 0.0f);
        const float* a = A + i * lda;
        for (size_t p = 0; p < k; ++p) {
            const float av = a[p];
            const float* b = B + p * ldb;
            for (size_t j = 0; j < m; ++j) c[j] += av * b[j];
        }
        if (relu) {
            for (size_t j = 0; j < m; ++j) c[j] = c[j] < 0.0f ? 0.0f : c[j];  // NaN stays NaN
        }
    }
}

#ifdef KLVR_X86
// R rows by 16 columns held in 2R ymm accumulators; one broadcast per row and two loads of B
// per step of p keep the loop bound by the FMA units.
template <int R>
__attribute__((target("avx2,fma"))) inline void micro_avx2(const float* A, size_t lda, size_t k,
                                                           const float* B, size_t ldb, float* C,
                                                           size_t ldc, bool relu) {
    __m256 acc0[R], acc1[R];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
        acc0[r] = _mm256_setzero_ps();
        acc1[r] = _mm256_setzero_ps();
    }
    for (size_t p = 0; p < k; ++p) {
        const __m256 b0 = _mm256_loadu_ps(B + p * ldb);
        const __m256 b1 = _mm256_loadu_ps(B + p * ldb + 8);
    #pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
            const __m256 a = _mm256_broadcast_ss(A + r * lda + p);
            acc0[r] = _mm256_fmadd_ps(a, b0, acc0[r]);
            acc1[r] = _mm256_fmadd_ps(a, b1, acc1[r]);
        }
    }
    const __m256 zero = _mm256_setzero_ps();
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
        if (relu) {
            // max returns its second operand when either is NaN: NaN passes, as in PyTorch
            acc0[r] = _mm256_max_ps(zero, acc0[r]);
            acc1[r] = _mm256_max_ps(zero, acc1[r]);
        }
        _mm256_storeu_ps(C + r * ldc, acc0[r]);
        _mm256_storeu_ps(C + r * ldc + 8, acc1[r]);
    }
}

// R rows by 8 columns: the tail of an output width that is not a multiple of 16.
template <int R>
__attribute__((target("avx2,fma"))) inline void micro8_avx2(const float* A, size_t lda, size_t k,
                                                            const float* B, size_t ldb, float* C,
                                                            size_t ldc, bool relu) {
    __m256 acc[R];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
    for (size_t p = 0; p < k; ++p) {
        const __m256 b = _mm256_loadu_ps(B + p * ldb);
    #pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
            acc[r] = _mm256_fmadd_ps(_mm256_broadcast_ss(A + r * lda + p), b, acc[r]);
        }
    }
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
        if (relu) acc[r] = _mm256_max_ps(_mm256_setzero_ps(), acc[r]);
        _mm256_storeu_ps(C + r * ldc, acc[r]);
    }
}

template <int R>
__attribute__((target("avx2,fma"))) void rows_avx2(const float* A, size_t lda, size_t k,
                                                   const float* B, size_t ldb, size_t m, float* C,
                                                   size_t ldc, bool relu) {
    size_t j = 0;
    for (; j + 16 <= m; j += 16) micro_avx2<R>(A, lda, k, B + j, ldb, C + j, ldc, relu);
    if (j < m) micro8_avx2<R>(A, lda, k, B + j, ldb, C + j, ldc, relu);
}

__attribute__((target("avx2,fma"))) void gemm_avx2(const float* A, size_t lda, size_t n,
                                                   size_t k, const float* B, size_t ldb, size_t m,
                                                   float* C, size_t ldc, bool relu) {
    constexpr size_t kRows = 6;
    size_t i = 0;
    for (; i + kRows <= n; i += kRows) {
        rows_avx2<6>(A + i * lda, lda, k, B, ldb, m, C + i * ldc, ldc, relu);
    }
    const float* a = A + i * lda;
    float* c = C + i * ldc;
    switch (n - i) {
        case 5: rows_avx2<5>(a, lda, k, B, ldb, m, c, ldc, relu); break;
        case 4: rows_avx2<4>(a, lda, k, B, ldb, m, c, ldc, relu); break;
        case 3: rows_avx2<3>(a, lda, k, B, ldb, m, c, ldc, relu); break;
        case 2: rows_avx2<2>(a, lda, k, B, ldb, m, c, ldc, relu); break;
        case 1: rows_avx2<1>(a, lda, k, B, ldb, m, c, ldc, relu); break;
        default: break;
    }
}
#endif

}  // namespace

void gemm_rows(const float* A, size_t lda, size_t n, size_t k, const float* B, size_t ldb,
               size_t m, float* C, size_t ldc, bool relu) {
#ifdef KLVR_X86
    if (active_kernel_set() == KernelSet::Avx2) return gemm_avx2(A, lda, n, k, B, ldb, m, C, ldc, relu);
#endif
    gemm_generic(A, lda, n, k, B, ldb, m, C, ldc, relu);
}

const char* gemm_kernel_name() {
    return active_kernel_set() == KernelSet::Avx2 ? "avx2_fma" : "generic";
}

}  // namespace klvr::engine
