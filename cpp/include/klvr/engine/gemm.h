#pragma once
/// The small dense matrix product of the fused MLP: C = A * B for a tile of points, A rows of
/// activations, B the layer's weights transposed (inputs x outputs). The variant (portable or
/// AVX2/FMA) is the active kernel set (klvr/engine/kernels.h), so the build runs on any x86-64.

#include <cstddef>

namespace klvr::engine {

/// Output columns are computed in blocks of this many; m must be a multiple.
inline constexpr size_t kGemmColumnBlock = 8;

/// C[i * ldc + j] = (relu?) sum_p A[i * lda + p] * B[p * ldb + j] for i < n, j < m, p < k.
/// m must be a multiple of kGemmColumnBlock; B's rows hold at least m values.
void gemm_rows(const float* A, size_t lda, size_t n, size_t k, const float* B, size_t ldb,
               size_t m, float* C, size_t ldc, bool relu);

/// Name of the kernel gemm_rows runs now ("avx2_fma" or "generic").
const char* gemm_kernel_name();

}  // namespace klvr::engine
