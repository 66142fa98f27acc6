#include "klvr/engine/kernels.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "klvr/engine/gemm.h"

using namespace klvr::engine;

TEST(Kernels, PortableAlwaysRunsAndComesFirst) {
    const auto sets = runnable_kernel_sets();
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(sets.front(), KernelSet::Portable);
    EXPECT_EQ(active_kernel_set(), sets.back());  // automatic choice: the widest
    EXPECT_EQ(sets.back() == KernelSet::Avx2, cpu_features().avx2 && cpu_features().fma);
}

TEST(Kernels, ForcingAVariantAndRestoringTheChoice) {
    const KernelSet automatic = active_kernel_set();
    for (KernelSet set : runnable_kernel_sets()) {
        {
            ForcedKernelSet forced(set);
            EXPECT_EQ(active_kernel_set(), set);
            EXPECT_EQ(std::string(gemm_kernel_name()), set == KernelSet::Avx2 ? "avx2_fma" : "generic");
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
    for (KernelSet set : {KernelSet::Portable, KernelSet::Avx2}) {
        EXPECT_EQ(kernel_set_from_name(kernel_set_name(set)), set);
    }
    EXPECT_THROW(kernel_set_from_name("avx512"), std::invalid_argument);
    if (runnable_kernel_sets().back() != KernelSet::Avx2) {
        EXPECT_THROW(force_kernel_set(KernelSet::Avx2), std::invalid_argument);
    }
}
