#include "klvr/engine/gemm.h"

#include <algorithm>
#include <type_traits>

#include "klvr/engine/kernels.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define KLVR_X86 1
#endif

namespace klvr::engine {
namespace {

// Element (i, p) of A: row i of A, or with TransA column i of A stored k x n (so a weight
// gradient reads the output gradients as they are, without a transposed copy).
template <bool TransA>
inline float a_at(const float* A, size_t lda, size_t i, size_t p) {
    return TransA ? A[p * lda + i] : A[i * lda + p];
}

// First element of row i of A (column i with TransA).
template <bool TransA>
inline const float* a_row(const float* A, size_t lda, size_t i) {
    return TransA ? A + i : A + i * lda;
}

// Portable kernel: column strips of a row summed in a local array the compiler vectorises with
// the baseline instruction set, then stored through the epilogue.
template <bool TransA>
void gemm_generic(const float* A, size_t lda, size_t n, size_t k, const float* B, size_t ldb,
                  size_t m, float* C, size_t ldc, const GemmEpilogue& e) {
    constexpr size_t kStrip = 64;
    float acc[kStrip];
    for (size_t i = 0; i < n; ++i) {
        for (size_t j0 = 0; j0 < m; j0 += kStrip) {
            const size_t w = std::min(kStrip, m - j0);
            std::fill(acc, acc + w, 0.0f);
            for (size_t p = 0; p < k; ++p) {
                const float av = a_at<TransA>(A, lda, i, p);
                const float* b = B + p * ldb + j0;
                for (size_t j = 0; j < w; ++j) acc[j] += av * b[j];
            }
            float* c = C + i * ldc + j0;
            const float* g = e.gate ? e.gate + i * e.ldgate + j0 : nullptr;
            for (size_t j = 0; j < w; ++j) {
                float v = acc[j];
                if (e.relu) v = v < 0.0f ? 0.0f : v;  // NaN stays NaN
                if (g && !(g[j] > 0.0f)) v = 0.0f;
                c[j] = e.accumulate ? c[j] + v : v;
            }
        }
    }
}

#ifdef KLVR_X86
#define KLVR_AVX2 __attribute__((target("avx2,fma")))

KLVR_AVX2 inline void store_avx2(__m256 v, float* c, const float* g, const GemmEpilogue& e) {
    // max returns its second operand when either is NaN: NaN passes, as in PyTorch
    if (e.relu) v = _mm256_max_ps(_mm256_setzero_ps(), v);
    if (g) v = _mm256_and_ps(v, _mm256_cmp_ps(_mm256_loadu_ps(g), _mm256_setzero_ps(), _CMP_GT_OQ));
    if (e.accumulate) v = _mm256_add_ps(_mm256_loadu_ps(c), v);
    _mm256_storeu_ps(c, v);
}

// R rows by 8 * NV columns held in R * NV ymm accumulators; one broadcast per row and NV loads
// of B per step of p keep the loop bound by the FMA units.
template <bool TransA, int R, int NV>
KLVR_AVX2 inline void micro_avx2(const float* A, size_t lda, size_t k, const float* B, size_t ldb,
                                 float* C, size_t ldc, const float* G, const GemmEpilogue& e) {
    __m256 acc[R][NV];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) acc[r][v] = _mm256_setzero_ps();
    }
    for (size_t p = 0; p < k; ++p) {
        __m256 b[NV];
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) b[v] = _mm256_loadu_ps(B + p * ldb + 8 * v);
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            const __m256 a = _mm256_set1_ps(a_at<TransA>(A, lda, r, p));
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) acc[r][v] = _mm256_fmadd_ps(a, b[v], acc[r][v]);
        }
    }
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) {
            store_avx2(acc[r][v], C + r * ldc + 8 * v, G ? G + r * e.ldgate + 8 * v : nullptr, e);
        }
    }
}

template <bool TransA, int R>
KLVR_AVX2 void rows_avx2(const float* A, size_t lda, size_t k, const float* B, size_t ldb, size_t m,
                         float* C, size_t ldc, const float* G, const GemmEpilogue& e) {
    size_t j = 0;
    auto g = [&](size_t col) { return G ? G + col : nullptr; };
    for (; j + 16 <= m; j += 16) micro_avx2<TransA, R, 2>(A, lda, k, B + j, ldb, C + j, ldc, g(j), e);
    if (j < m) micro_avx2<TransA, R, 1>(A, lda, k, B + j, ldb, C + j, ldc, g(j), e);
}

// Rows in groups of R, the last group of fewer rows through its own instantiation.
template <int R, typename Rows>
inline void row_groups(size_t n, const Rows& rows) {
    size_t i = 0;
    for (; i + R <= n; i += R) rows(std::integral_constant<int, R>{}, i);
    auto tail = [&](auto r) { rows(r, i); };
    switch (n - i) {
        case 11: if constexpr (R > 11) tail(std::integral_constant<int, 11>{}); break;
        case 10: if constexpr (R > 10) tail(std::integral_constant<int, 10>{}); break;
        case 9: if constexpr (R > 9) tail(std::integral_constant<int, 9>{}); break;
        case 8: if constexpr (R > 8) tail(std::integral_constant<int, 8>{}); break;
        case 7: if constexpr (R > 7) tail(std::integral_constant<int, 7>{}); break;
        case 6: if constexpr (R > 6) tail(std::integral_constant<int, 6>{}); break;
        case 5: if constexpr (R > 5) tail(std::integral_constant<int, 5>{}); break;
        case 4: tail(std::integral_constant<int, 4>{}); break;
        case 3: tail(std::integral_constant<int, 3>{}); break;
        case 2: tail(std::integral_constant<int, 2>{}); break;
        case 1: tail(std::integral_constant<int, 1>{}); break;
        default: break;
    }
}

template <bool TransA>
KLVR_AVX2 void gemm_avx2(const float* A, size_t lda, size_t n, size_t k, const float* B, size_t ldb,
                         size_t m, float* C, size_t ldc, const GemmEpilogue& e) {
    row_groups<6>(n, [&](auto r, size_t i) {
        rows_avx2<TransA, decltype(r)::value>(a_row<TransA>(A, lda, i), lda, k, B, ldb, m, C + i * ldc, ldc,
                                      e.gate ? e.gate + i * e.ldgate : nullptr, e);
    });
}

#define KLVR_AVX512 __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,avx2,fma")))

KLVR_AVX512 inline void store_avx512(__m512 v, float* c, const float* g, const GemmEpilogue& e,
                                     __mmask16 lanes) {
    if (e.relu) v = _mm512_maskz_max_ps(0xffff, _mm512_setzero_ps(), v);  // NaN passes
    if (g) v = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(_mm512_maskz_loadu_ps(lanes, g), _mm512_setzero_ps(), _CMP_GT_OQ), v);
    if (e.accumulate) v = _mm512_add_ps(_mm512_maskz_loadu_ps(lanes, c), v);
    _mm512_mask_storeu_ps(c, lanes, v);
}

// R rows by 16 * NV columns in R * NV zmm accumulators (of 32 registers); the last vector of a
// row holds `lanes` of its 16 columns, so widths of 8 past a multiple of 16 need no second path.
template <bool TransA, int R, int NV>
KLVR_AVX512 inline void micro_avx512(const float* A, size_t lda, size_t k, const float* B, size_t ldb,
                                     float* C, size_t ldc, const float* G, const GemmEpilogue& e,
                                     __mmask16 lanes) {
    __m512 acc[R][NV];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_setzero_ps();
    }
    for (size_t p = 0; p < k; ++p) {
        __m512 b[NV];
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) {
            b[v] = v + 1 < NV ? _mm512_loadu_ps(B + p * ldb + 16 * v) : _mm512_maskz_loadu_ps(lanes, B + p * ldb + 16 * v);
        }
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            const __m512 a = _mm512_set1_ps(a_at<TransA>(A, lda, r, p));
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_fmadd_ps(a, b[v], acc[r][v]);
        }
    }
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) {
            store_avx512(acc[r][v], C + r * ldc + 16 * v, G ? G + r * e.ldgate + 16 * v : nullptr, e,
                         v + 1 < NV ? __mmask16(0xffff) : lanes);
        }
    }
}

// Strips of 64 columns in groups of 6 rows; the narrower rest (a multiple of 8 below 64) in
// groups of as many rows as keep enough independent accumulators to cover the FMA latency.
template <bool TransA>
KLVR_AVX512 void gemm_avx512(const float* A, size_t lda, size_t n, size_t k, const float* B, size_t ldb,
                             size_t m, float* C, size_t ldc, const GemmEpilogue& e) {
    auto gate = [&](size_t i, size_t j) { return e.gate ? e.gate + i * e.ldgate + j : nullptr; };
    size_t j = 0;
    for (; j + 64 <= m; j += 64) {
        row_groups<6>(n, [&](auto r, size_t i) {
            micro_avx512<TransA, decltype(r)::value, 4>(a_row<TransA>(A, lda, i), lda, k, B + j, ldb, C + i * ldc + j, ldc, gate(i, j), e,
                                                0xffff);
        });
    }
    const size_t rest = m - j;
    if (rest == 0) return;
    const __mmask16 lanes = rest % 16 ? 0x00ff : 0xffff;
    switch ((rest + 15) / 16) {
        case 3:
            return row_groups<8>(n, [&](auto r, size_t i) {
                micro_avx512<TransA, decltype(r)::value, 3>(a_row<TransA>(A, lda, i), lda, k, B + j, ldb, C + i * ldc + j, ldc, gate(i, j),
                                                    e, lanes);
            });
        case 2:
            return row_groups<12>(n, [&](auto r, size_t i) {
                micro_avx512<TransA, decltype(r)::value, 2>(a_row<TransA>(A, lda, i), lda, k, B + j, ldb, C + i * ldc + j, ldc, gate(i, j),
                                                    e, lanes);
            });
        default:
            return row_groups<12>(n, [&](auto r, size_t i) {
                micro_avx512<TransA, decltype(r)::value, 1>(a_row<TransA>(A, lda, i), lda, k, B + j, ldb, C + i * ldc + j, ldc, gate(i, j),
                                                    e, lanes);
            });
    }
}
#endif

template <bool TransA>
void dispatch(const float* A, size_t lda, size_t n, size_t k, const float* B, size_t ldb, size_t m, float* C,
              size_t ldc, const GemmEpilogue& epilogue) {
#ifdef KLVR_X86
    switch (active_kernel_set()) {
        case KernelSet::Avx512: return gemm_avx512<TransA>(A, lda, n, k, B, ldb, m, C, ldc, epilogue);
        case KernelSet::Avx2: return gemm_avx2<TransA>(A, lda, n, k, B, ldb, m, C, ldc, epilogue);
        default: break;
    }
#endif
    gemm_generic<TransA>(A, lda, n, k, B, ldb, m, C, ldc, epilogue);
}

}  // namespace

void gemm(const float* A, size_t lda, size_t n, size_t k, const float* B, size_t ldb, size_t m,
          float* C, size_t ldc, const GemmEpilogue& epilogue) {
    dispatch<false>(A, lda, n, k, B, ldb, m, C, ldc, epilogue);
}

void gemm_tn(const float* A, size_t lda, size_t n, size_t k, const float* B, size_t ldb, size_t m,
             float* C, size_t ldc, const GemmEpilogue& epilogue) {
    dispatch<true>(A, lda, n, k, B, ldb, m, C, ldc, epilogue);
}

const char* gemm_kernel_name() {
    switch (active_kernel_set()) {
        case KernelSet::Avx2: return "avx2_fma";
        case KernelSet::Avx512: return "avx512";
        default: return "generic";
    }
}

}  // namespace klvr::engine
