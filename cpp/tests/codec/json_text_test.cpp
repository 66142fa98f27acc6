/*
 * Checks the writing of float32 values, rows and flags as JSON text into buffers supplied by the
 * caller. The writers return the length written and do not grow the buffer, so the caller first
 * reserves the maximum, from a constant or a bound function, and then cuts the string down.
 * json_rows_bound also checks the offsets, which is why it must run before write_json_rows.
 */
#include "klvr/codec/json_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace klvr::codec;

namespace {

// The returned length sets the end of the string, so no terminating zero is relied on.
std::string text_of(float v) {
    char buf[kJsonFloat32Max];
    return std::string(buf, write_json_float32(buf, v));
}

// Row i is its slice of heads, from offsets[i] to offsets[i + 1], then the bracketed values and
// row_end. The offsets therefore need one entry more than there are rows, and sep goes between
// rows only.
std::string rows_text(const std::vector<float>& values, size_t n_rows, size_t n_cols,
                      const std::string& heads, const std::vector<int64_t>& offsets,
                      const std::string& row_end = "}", const std::string& sep = ",") {
    JsonRows rows{values.data(), n_rows, n_cols, heads, offsets.data(), row_end, sep};
    std::string out(json_rows_bound(rows), '\0');
    out.resize(write_json_rows(rows, out.data()));
    return out;
}

}  // namespace

struct FloatCase {
    float value;
    const char* text;
};

class JsonFloat32 : public ::testing::TestWithParam<FloatCase> {};

TEST_P(JsonFloat32, WritesShortestTextOrNull) {
    EXPECT_EQ(text_of(GetParam().value), GetParam().text);
}

// Whole numbers keep a ".0", and NaN and infinities become null, as JSON has no number for them.
// 123456789 is not a float32 value; the nearest one is 123456792.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonFloat32,
    ::testing::Values(FloatCase{0.0f, "0.0"}, FloatCase{-0.0f, "-0.0"}, FloatCase{3.0f, "3.0"},
                      FloatCase{-27.5f, "-27.5"}, FloatCase{0.1f, "0.1"},
                      FloatCase{1.8024940490722656f, "1.802494"},
                      FloatCase{123456789.0f, "123456792.0"}, FloatCase{1e20f, "1e+20"},
                      FloatCase{1.5e-5f, "1.5e-05"},
                      FloatCase{std::numeric_limits<float>::denorm_min(), "1e-45"},
                      FloatCase{-std::numeric_limits<float>::max(), "-3.4028235e+38"},
                      FloatCase{std::numeric_limits<float>::quiet_NaN(), "null"},
                      FloatCase{-std::numeric_limits<float>::quiet_NaN(), "null"},
                      FloatCase{std::numeric_limits<float>::infinity(), "null"},
                      FloatCase{-std::numeric_limits<float>::infinity(), "null"}));

TEST(JsonFloat32, ReadsBackAsTheSameFloat32) {
    std::mt19937 rng(7);
    for (int i = 0; i < 200000; ++i) {
        // Random bit patterns reach all exponents, subnormals included, which random values from a
        // range would hardly do. The fixed seed makes a failure repeatable.
        const float v = std::bit_cast<float>(static_cast<uint32_t>(rng()));
        if (!std::isfinite(v)) continue;
        const std::string t = text_of(v);
        // The text is read as a double and then rounded to float32, as a reader that knows only
        // doubles would do, so it has to survive both roundings.
        const float back = static_cast<float>(std::strtod(t.c_str(), nullptr));
        ASSERT_EQ(std::bit_cast<uint32_t>(back), std::bit_cast<uint32_t>(v)) << t;
    }
}

TEST(JsonRows, InterleavesHeadsAndRows) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each head is 5 characters long, hence the offsets 0, 5, 10.
    EXPECT_EQ(rows_text({1.0f, nan, 0.5f, -2.0f}, 2, 2, "{\"a\":{\"b\":", {0, 5, 10}),
              "{\"a\":[1.0,null]},{\"b\":[0.5,-2.0]}");
    // no columns, empty heads, no rows
    EXPECT_EQ(rows_text({}, 3, 0, "", {0, 0, 0, 0}, "", ";"), "[];[];[]");
    EXPECT_EQ(rows_text({}, 0, 4, "xyz", {1}), "");
    // heads need not start at the buffer's beginning
    EXPECT_EQ(rows_text({7.0f}, 1, 1, "__h", {2, 3}, ""), "h[7.0]");
}

TEST(JsonRows, BoundHoldsTheWidestValues) {
    // "-1.1754944e-38" takes 14 characters: sign, 8 digits, point and a 4-character exponent. All
    // 64 values are this long, so a bound that assumes shorter text would be overrun.
    std::vector<float> v(64, -1.17549435e-38f);
    const std::string t = rows_text(v, 8, 8, "", std::vector<int64_t>(9, 0));
    EXPECT_EQ(t.find("null"), std::string::npos);
    EXPECT_EQ(t.substr(0, 17), "[-1.1754944e-38,-");
}

TEST(JsonRows, RefusesOffsetsOutsideTheHeads) {
    const std::vector<float> v{1.0f, 2.0f};
    // The heads have 3 characters. The cases are a start before 0, an end of 4, a falling pair,
    // and empty slices that all lie beyond the end.
    for (const auto& off : std::vector<std::vector<int64_t>>{{-1, 1, 2}, {0, 3, 4}, {0, 2, 1},
                                                             {4, 4, 4}}) {
        JsonRows rows{v.data(), 2, 1, "abc", off.data(), "", ","};
        EXPECT_THROW(json_rows_bound(rows), std::invalid_argument);
    }
}

TEST(JsonBools, WritesEachFlag) {
    // The last flag is 2: any non-zero byte counts as true.
    const uint8_t flags[] = {1, 0, 0, 2};
    for (size_t n : {size_t{0}, size_t{1}, size_t{4}}) {
        std::string out(json_bools_bound(n), '\0');
        out.resize(write_json_bools(flags, n, out.data()));
        const char* want[] = {"[]", "[true]", "[true,false,false,true]"};
        EXPECT_EQ(out, want[n == 0 ? 0 : n == 1 ? 1 : 2]);
    }
}
