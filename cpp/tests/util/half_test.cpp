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

using klvr::util::float_to_half;

TEST(FloatToHalf, MatchesTheCompilerAcrossRoundingBoundaries) {
    // Every sign, exponent and kept mantissa, with the dropped 13 bits at the patterns that
    // decide rounding: zero, just below, at and just above the tie, and all ones.
    const uint32_t lows[] = {0x0000u, 0x0001u, 0x0fffu, 0x1000u, 0x1001u, 0x17ffu, 0x1fffu};
    for (uint32_t high = 0; high < (1u << 19); ++high) {
        for (uint32_t low : lows) {
            const uint32_t bits = (high << 13) | low;
            const float f = std::bit_cast<float>(bits);
            const auto expected = std::bit_cast<uint16_t>(static_cast<_Float16>(f));
            const uint16_t got = float_to_half(f);
            if (std::isnan(f)) {
                ASSERT_EQ(got & 0x7c00u, 0x7c00u) << "bits " << bits;
                ASSERT_NE(got & 0x3ffu, 0u) << "bits " << bits;
            } else {
                ASSERT_EQ(got, expected) << "bits " << bits;
            }
        }
    }
}

TEST(FloatToHalf, KnownValuesAndRoundTrip) {
    EXPECT_EQ(float_to_half(1.0f), 0x3c00);
    EXPECT_EQ(float_to_half(-2.0f), 0xc000);
    EXPECT_EQ(float_to_half(65504.0f), 0x7bff);
    EXPECT_EQ(float_to_half(65520.0f), 0x7c00);   // ties to even overflow to infinity
    EXPECT_EQ(float_to_half(65519.0f), 0x7bff);
    EXPECT_EQ(float_to_half(std::ldexp(1.0f, -25)), 0x0000);  // tie below the smallest subnormal
    EXPECT_EQ(float_to_half(std::ldexp(1.5f, -25)), 0x0001);
    EXPECT_EQ(float_to_half(-0.0f), 0x8000);
    for (uint32_t h = 0; h < 0x10000u; ++h) {
        const float f = half_to_float(static_cast<uint16_t>(h));
        if (!std::isnan(f)) {
            ASSERT_EQ(float_to_half(f), h) << "bits " << h;
        }
    }
}
