#pragma once
/// The small dense matrix products of the fused MLP: C = A * B for a tile of points, A rows of
/// activations (or of gradients), B the layer's weights laid out inputs x outputs (or the
/// layer's inputs for a weight gradient). The variant (portable, AVX2/FMA or AVX-512) is the
/// active kernel set (klvr/engine/kernels.h), so the build runs on any x86-64.

#include <cstddef>

namespace klvr::engine {

/// Output columns are computed in blocks of this many; m must be a multiple.
inline constexpr size_t kGemmColumnBlock = 8;

/// What a product does with each output value v of row i, column j, applied as it is stored
/// (so that activation passes over the tile are not needed).
struct GemmEpilogue {
    bool relu = false;            ///< C = max(v, 0); NaN passes, as in PyTorch
    bool accumulate = false;      ///< C += v instead of C = v
    /// When set, v passes only where gate[i * ldgate + j] > 0 (0 elsewhere): the derivative of
    /// the ReLU whose output is `gate`.
    const float* gate = nullptr;
    size_t ldgate = 0;
};

/// C[i * ldc + j] = epilogue(sum_p A[i * lda + p] * B[p * ldb + j]) for i < n, j < m, p < k.
/// m must be a multiple of kGemmColumnBlock; B's rows hold at least m values.
void gemm(const float* A, size_t lda, size_t n, size_t k, const float* B, size_t ldb, size_t m,
          float* C, size_t ldc, const GemmEpilogue& epilogue);

/// gemm of A's transpose: C[i * ldc + j] = epilogue(sum_p A[p * lda + i] * B[p * ldb + j]), A
/// stored k x n. A weight gradient dW = dZ^T X reads the output gradients dZ as they are.
void gemm_tn(const float* A, size_t lda, size_t n, size_t k, const float* B, size_t ldb, size_t m,
             float* C, size_t ldc, const GemmEpilogue& epilogue);

/// gemm with an optional ReLU and nothing else.
inline void gemm_rows(const float* A, size_t lda, size_t n, size_t k, const float* B, size_t ldb,
                      size_t m, float* C, size_t ldc, bool relu) {
    GemmEpilogue e;
    e.relu = relu;
    gemm(A, lda, n, k, B, ldb, m, C, ldc, e);
}

/// Name of the kernel gemm runs now ("avx512", "avx2_fma" or "generic").
const char* gemm_kernel_name();

}  // namespace klvr::engine
