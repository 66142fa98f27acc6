#include "klvr/util/half.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

using klvr::util::half_to_float;

TEST(HalfToFloat, MatchesTheCompilerForEveryBitPattern) {
    for (uint32_t h = 0; h < 0x10000u; ++h) {
        const auto half = std::bit_cast<_Float16>(static_cast<uint16_t>(h));
        const float expected = static_cast<float>(half);
        const float got = half_to_float(static_cast<uint16_t>(h));
        if (std::isnan(expected)) {
            ASSERT_TRUE(std::isnan(got)) << "bits " << h;
        } else {
            ASSERT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(expected))
                << "bits " << h;
        }
    }
}

TEST(HalfToFloat, KnownValues) {
    EXPECT_EQ(half_to_float(0x3c00), 1.0f);
    EXPECT_EQ(half_to_float(0xc000), -2.0f);
    EXPECT_EQ(half_to_float(0x0001), std::ldexp(1.0f, -24));  // smallest subnormal
    EXPECT_EQ(half_to_float(0x7bff), 65504.0f);
    EXPECT_TRUE(std::signbit(half_to_float(0x8000)));
}
