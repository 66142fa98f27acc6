#include "klvr/util/half.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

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

using klvr::util::double_to_half;

TEST(DoubleToHalf, MatchesTheCompilerAcrossRoundingBoundaries) {
    // Exponents from below the smallest subnormal to above the largest half, every kept
    // mantissa, and the dropped 42 bits at the patterns that decide rounding.
    const uint64_t tie = uint64_t{1} << 41;
    const uint64_t lows[] = {0, 1, tie - 1, tie, tie + 1, (tie << 1) - 1, uint64_t{1} << 12};
    for (uint64_t sign = 0; sign < 2; ++sign) {
        for (uint64_t exp = 1023 - 30; exp <= 1023 + 17; ++exp) {
            for (uint64_t kept = 0; kept < 1024; ++kept) {
                for (uint64_t low : lows) {
                    const uint64_t bits = (sign << 63) | (exp << 52) | (kept << 42) | low;
                    const double d = std::bit_cast<double>(bits);
                    const auto expected = std::bit_cast<uint16_t>(static_cast<_Float16>(d));
                    ASSERT_EQ(double_to_half(d), expected) << "bits " << bits;
                }
            }
        }
    }
}

TEST(DoubleToHalf, RoundsOnceWhereAFloatStepWouldRoundTwice) {
    // Just above the tie between 1 and the next half: a float rounds it onto the tie.
    const double d = 1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40);
    EXPECT_EQ(float_to_half(static_cast<float>(d)), 0x3c00);
    EXPECT_EQ(double_to_half(d), 0x3c01);
    EXPECT_EQ(double_to_half(1e300), 0x7c00);
    EXPECT_EQ(double_to_half(-1e-300), 0x8000);
    EXPECT_EQ(double_to_half(-std::numeric_limits<double>::infinity()), 0xfc00);
    EXPECT_EQ(double_to_half(std::numeric_limits<double>::quiet_NaN()) & 0x7c00u, 0x7c00u);
    EXPECT_EQ(double_to_half(65504.0), 0x7bff);
}
