/*
 * Checks the decoding of packed weights to float32 and the validation of the recipe that describes
 * them. A recipe is a run of five-word segments: byte offset in the raw data, index of the first
 * weight, number of weights, kind (0 int8, 1 int16, 2 float16) and the bits of a float32
 * multiplier. Segments must cover both the bytes and the weights exactly.
 */
#include "klvr/codec/packed_weights.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

using namespace klvr::codec;

namespace {
// Float32 bit patterns of 1.0 and 0.5, since a recipe of uint32 words carries its multiplier as
// bits.
constexpr uint32_t kOne = 1065353216u, kHalf = 1056964608u;
}

TEST(PackedWeights, DecodesEachKindTimesItsMultiplier) {
    // int8 [-2, 3] * 0.5, int16 [-300] * 1, float16 [1.0, -2.0] * 1
    std::vector<uint8_t> raw = {0xfe, 0x03};
    const int16_t v16 = -300;
    raw.resize(4);
    std::memcpy(raw.data() + 2, &v16, 2);
    const uint16_t h[2] = {0x3c00, 0xc000};
    raw.resize(8);
    std::memcpy(raw.data() + 4, h, 4);
    // Segment two reads from byte 2 and writes weight 2; segment three reads from byte 4 but
    // writes from weight 3, because bytes and weights advance at different rates.
    const uint32_t recipe[] = {0, 0, 2, 0, kHalf, 2, 2, 1, 1, kOne, 4, 3, 2, 2, kOne};
    float out[5];
    decode_packed_weights(raw.data(), raw.size(), recipe, 15, out, 5);
    const float expect[5] = {-1.0f, 1.5f, -300.0f, 1.0f, -2.0f};
    // Exact equality is fair, as each product is representable in float32: -2 * 0.5 is -1 and 3 *
    // 0.5 is 1.5.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], expect[i]);
}

TEST(PackedWeights, RecipeBoundsAreChecked) {
    const uint32_t ok[] = {0, 0, 4, 0, kOne};
    EXPECT_NO_THROW(check_packed_recipe(4, ok, 5, 4));
    EXPECT_THROW(check_packed_recipe(3, ok, 5, 4), std::invalid_argument);   // past the end
    EXPECT_THROW(check_packed_recipe(5, ok, 5, 4), std::invalid_argument);   // not covered
    EXPECT_THROW(check_packed_recipe(4, ok, 5, 5), std::invalid_argument);   // too few weights
    EXPECT_THROW(check_packed_recipe(4, ok, 4, 4), std::invalid_argument);   // partial segment
    // As int16, this count needs almost 2^33 bytes, which a 32-bit byte count could not express.
    const uint32_t huge[] = {0, 0, 0xffffffffu, 1, kOne};
    EXPECT_THROW(check_packed_recipe(16, huge, 5, 0xffffffffu), std::invalid_argument);
    const uint32_t kind[] = {0, 0, 4, 3, kOne};
    EXPECT_THROW(check_packed_recipe(4, kind, 5, 4), std::invalid_argument);
    const uint32_t inf[] = {0, 0, 4, 0, 0x7f800000u};
    EXPECT_THROW(check_packed_recipe(4, inf, 5, 4), std::invalid_argument);
    // The weights 0 to 2 are covered without a hole, but byte 2 belongs to no segment.
    const uint32_t gap[] = {0, 0, 2, 0, kOne, 3, 2, 1, 0, kOne};
    EXPECT_THROW(check_packed_recipe(4, gap, 10, 3), std::invalid_argument);
    // Each segment holds one int8, so 65 segments are consistent in themselves and only their
    // number is refused. The first 320 words, 64 segments, pass.
    std::vector<uint32_t> many;
    for (uint32_t s = 0; s < 65; ++s) {
        for (uint32_t w : {s, s, 1u, 0u, kOne}) many.push_back(w);
    }
    EXPECT_THROW(check_packed_recipe(65, many.data(), many.size(), 65), std::invalid_argument);
    EXPECT_NO_THROW(check_packed_recipe(64, many.data(), 320, 64));
    EXPECT_NO_THROW(check_packed_recipe(0, nullptr, 0, 0));
}
