/*
 * Checks the process's choice of kernel variant: which sets this CPU can run, which one is active,
 * and how forcing one overrides that for a scope. The enum order carries meaning here, since
 * variants are compared, counted and used as array indices from narrowest to widest.
 */
#include "klvr/engine/kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "klvr/engine/gemm.h"

using namespace klvr::engine;

TEST(Kernels, PortableAlwaysRunsAndComesFirst) {
    const auto sets = runnable_kernel_sets();
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(sets.front(), KernelSet::Portable);
    EXPECT_EQ(active_kernel_set(), sets.back());  // automatic choice: the widest
    const CpuFeatures& f = cpu_features();
    // AVX-512 counts only when AVX2 and FMA are present as well. A CPU with just those two has
    // widest = 1 and so two runnable sets, portable and AVX2.
    const KernelSet widest = !(f.avx2 && f.fma) ? KernelSet::Portable : f.avx512 ? KernelSet::Avx512 : KernelSet::Avx2;
    EXPECT_EQ(sets.back(), widest);
    EXPECT_EQ(sets.size(), static_cast<size_t>(widest) + 1);  // every narrower variant runs too
}

TEST(Kernels, ForcingAVariantAndRestoringTheChoice) {
    const KernelSet automatic = active_kernel_set();
    for (KernelSet set : runnable_kernel_sets()) {
        {
            ForcedKernelSet forced(set);
            EXPECT_EQ(active_kernel_set(), set);
            // Indexed by the enum value, so the names must follow the enum order. The matrix
            // kernel has to follow the same forced choice as the rest.
            const char* expected[] = {"generic", "avx2_fma", "avx512"};
            EXPECT_EQ(std::string(gemm_kernel_name()), expected[static_cast<int>(set)]);
            {
                ForcedKernelSet inner(KernelSet::Portable);
                EXPECT_EQ(active_kernel_set(), KernelSet::Portable);
            }
            EXPECT_EQ(active_kernel_set(), set);  // the outer scope's choice comes back
        }
        EXPECT_EQ(active_kernel_set(), automatic);
    }
}

TEST(Kernels, NamesAndRefusals) {
    for (KernelSet set : {KernelSet::Portable, KernelSet::Avx2, KernelSet::Avx512}) {
        EXPECT_EQ(kernel_set_from_name(kernel_set_name(set)), set);
    }
    // Names must match exactly: neither a longer name nor another letter case is accepted.
    EXPECT_THROW(kernel_set_from_name("avx512f"), std::invalid_argument);
    EXPECT_THROW(kernel_set_from_name("AVX2"), std::invalid_argument);
    for (KernelSet set : {KernelSet::Avx2, KernelSet::Avx512}) {
        // Only variants wider than the machine's can be refused, so on an AVX-512 machine this
        // loop has nothing to check.
        if (set > runnable_kernel_sets().back()) {
            EXPECT_THROW(force_kernel_set(set), std::invalid_argument);
        }
    }
}

// The limit the benchmarks compare against runs in every variant.
TEST(Kernels, PeakMultiplyAddRateOfEveryVariant) {
    for (KernelSet set : runnable_kernel_sets()) {
        ForcedKernelSet forced(set);
        const double flops = peak_fma_flops(0.0);
        EXPECT_TRUE(std::isfinite(flops) && flops > 0.0) << kernel_set_name(set);
    }
}
