#include "klvr/engine/gemm.h"

#include <gtest/gtest.h>

#include "klvr/engine/kernels.h"

#include <cmath>
#include <random>
#include <vector>

using namespace klvr::engine;

// Every variant this machine runs, against the naive product and against the portable one.
TEST(Gemm, EveryVariantMatchesTheNaiveProductAndThePortableKernel) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (KernelSet set : runnable_kernel_sets()) {
        for (size_t n : {1, 5, 6, 7, 13, 48}) {
            for (size_t m : {8, 16, 24, 64}) {
                for (bool relu : {false, true}) {
                    const size_t k = 37, lda = 40, ldb = m + 8, ldc = m + 16;
                    std::vector<float> A(n * lda), B(k * ldb), C(n * ldc, -7.0f), P(n * ldc, -7.0f);
                    for (auto& v : A) v = u(rng);
                    for (auto& v : B) v = u(rng);
                    {
                        ForcedKernelSet forced(set);
                        gemm_rows(A.data(), lda, n, k, B.data(), ldb, m, C.data(), ldc, relu);
                    }
                    {
                        ForcedKernelSet portable(KernelSet::Portable);
                        gemm_rows(A.data(), lda, n, k, B.data(), ldb, m, P.data(), ldc, relu);
                    }
                    for (size_t i = 0; i < n; ++i) {
                        for (size_t j = 0; j < m; ++j) {
                            double ref = 0.0;
                            for (size_t p = 0; p < k; ++p) ref += double(A[i * lda + p]) * B[p * ldb + j];
                            if (relu && ref < 0) ref = 0;
                            EXPECT_NEAR(C[i * ldc + j], ref, 1e-4) << kernel_set_name(set) << " " << n << " " << m;
                            // fused multiply-adds round once where the portable kernel rounds twice
                            EXPECT_NEAR(C[i * ldc + j], P[i * ldc + j], 1e-5) << kernel_set_name(set);
                        }
                        for (size_t j = m; j < ldc; ++j) EXPECT_EQ(C[i * ldc + j], -7.0f);
                    }
                }
            }
        }
    }
}

TEST(Gemm, ReluLetsNaNThrough) {
    for (KernelSet set : runnable_kernel_sets()) {
        ForcedKernelSet forced(set);
        std::vector<float> A = {NAN, 1.0f}, B(2 * 8, 1.0f), C(8);
        B[0] = -5.0f;
        gemm_rows(A.data(), 2, 1, 2, B.data(), 8, 8, C.data(), 8, true);
        for (float v : C) EXPECT_TRUE(std::isnan(v)) << kernel_set_name(set);
    }
}

TEST(Gemm, KernelIsNamed) {
    const std::string name = gemm_kernel_name();
    EXPECT_TRUE(name == "avx2_fma" || name == "generic");
}
