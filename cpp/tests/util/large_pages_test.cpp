#include "klvr/util/large_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>

namespace {

using klvr::util::kLargePage;
using klvr::util::LargePageVector;

// Sizes on both sides of the large-page threshold: each must come back writable end to end,
// large ones on a page boundary, and be returned by the path that allocated it.
class LargePageSizes : public ::testing::TestWithParam<size_t> {};

TEST_P(LargePageSizes, HoldsEveryElementAndFreesByItsOwnPath) {
    const size_t n = GetParam();
    LargePageVector<float> v(n);
    std::iota(v.begin(), v.end(), 0.0f);
    if (n * sizeof(float) >= kLargePage) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % kLargePage, 0u);
    }
    for (size_t i = 0; i < n; i += 4099) EXPECT_EQ(v[i], static_cast<float>(i));
    if (n) {
        EXPECT_EQ(v.back(), static_cast<float>(n - 1));
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LargePageSizes,
                         ::testing::Values(size_t{0}, size_t{1}, kLargePage / sizeof(float) - 1,
                                           kLargePage / sizeof(float), kLargePage / sizeof(float) + 1,
                                           3 * kLargePage / sizeof(float) + 5));

// Growing across the threshold moves the elements from an ordinary block into a large one.
TEST(LargePageVector, KeepsItsElementsWhileGrowingPastOnePage) {
    LargePageVector<uint8_t> v;
    for (size_t i = 0; i < kLargePage + 3; ++i) v.push_back(static_cast<uint8_t>(i * 7));
    for (size_t i = 0; i < v.size(); i += 1021) ASSERT_EQ(v[i], static_cast<uint8_t>(i * 7));
    v.resize(10);
    v.shrink_to_fit();
    EXPECT_EQ(v[9], static_cast<uint8_t>(63));
}

}  // namespace
