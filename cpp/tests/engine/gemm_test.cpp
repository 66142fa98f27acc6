#include "klvr/engine/gemm.h"

#include <gtest/gtest.h>

#include "klvr/engine/kernels.h"

#include <cmath>
#include <random>
#include <vector>

using namespace klvr::engine;

// The epilogues the MLP passes use: plain, ReLU, accumulation into C, the ReLU derivative
// gate, and the gate with accumulation.
struct EpilogueCase {
    const char* name;
    bool relu, accumulate, gate;
};
const EpilogueCase kEpilogues[] = {{"plain", false, false, false},
                                   {"relu", true, false, false},
                                   {"accumulate", false, true, false},
                                   {"gate", false, false, true},
                                   {"gate+accumulate", false, true, true}};

// Every variant this machine runs, against the naive product (in double) and against the
// portable kernel, over row counts around the register blocks and widths around the vector
// blocks (8-column tails included), for A as rows (gemm) and A stored transposed (gemm_tn, the
// weight gradient's form), each with a leading dimension past its width.
TEST(Gemm, EveryVariantMatchesTheNaiveProductAndThePortableKernel) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (bool transposed : {false, true}) {
        const auto product = transposed ? gemm_tn : gemm;
        const char* form = transposed ? "gemm_tn" : "gemm";
        for (KernelSet set : runnable_kernel_sets()) {
            for (const EpilogueCase& ec : kEpilogues) {
                for (size_t n : {1, 5, 6, 7, 13, 48}) {
                    for (size_t m : {8, 16, 24, 40, 64, 72, 136}) {
                        const size_t k = 37, lda = transposed ? n + 3 : 40, ldb = m + 8, ldc = m + 16, ldg = m + 4;
                        auto a_at = [&](const std::vector<float>& A, size_t i, size_t p) {
                            return transposed ? A[p * lda + i] : A[i * lda + p];
                        };
                        std::vector<float> A((transposed ? k : n) * lda), B(k * ldb), G(n * ldg), C0(n * ldc);
                        for (auto& v : A) v = u(rng);
                        for (auto& v : B) v = u(rng);
                        for (auto& v : G) v = u(rng) > 0.0f ? u(rng) : 0.0f;  // zeros are gated off
                        for (auto& v : C0) v = u(rng);
                        GemmEpilogue e;
                        e.relu = ec.relu;
                        e.accumulate = ec.accumulate;
                        if (ec.gate) {
                            e.gate = G.data();
                            e.ldgate = ldg;
                        }
                        std::vector<float> C = C0, P = C0;
                        {
                            ForcedKernelSet forced(set);
                            product(A.data(), lda, n, k, B.data(), ldb, m, C.data(), ldc, e);
                        }
                        {
                            ForcedKernelSet portable(KernelSet::Portable);
                            product(A.data(), lda, n, k, B.data(), ldb, m, P.data(), ldc, e);
                        }
                        for (size_t i = 0; i < n; ++i) {
                            for (size_t j = 0; j < m; ++j) {
                                double ref = 0.0;
                                for (size_t p = 0; p < k; ++p) ref += double(a_at(A, i, p)) * B[p * ldb + j];
                                if (ec.relu && ref < 0) ref = 0;
                                if (ec.gate && !(G[i * ldg + j] > 0.0f)) ref = 0;
                                if (ec.accumulate) ref += C0[i * ldc + j];
                                const size_t at = i * ldc + j;
                                EXPECT_NEAR(C[at], ref, 1e-4)
                                    << form << " " << kernel_set_name(set) << " " << ec.name << " " << n << "x" << m;
                                // fused multiply-adds round once where the portable kernel rounds twice
                                EXPECT_NEAR(C[at], P[at], 1e-5) << form << " " << kernel_set_name(set) << " " << ec.name;
                            }
                            for (size_t j = m; j < ldc; ++j) {
                                EXPECT_EQ(C[i * ldc + j], C0[i * ldc + j]) << form << " column " << j;
                            }
                        }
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
    EXPECT_TRUE(name == "avx512" || name == "avx2_fma" || name == "generic") << name;
}
