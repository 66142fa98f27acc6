/*
 * Checks how weight components are packed into bytes and unpacked again. In the 8 and 16 bit modes
 * each component but the last is quantised with a scale of its own, and the last, the decoder,
 * follows as float16; the other modes tried store everything as float16. Unpacking is driven by a
 * list of segments, each with a kind, a count and a multiplier, that must account for the payload
 * exactly.
 */
#include "klvr/codec/weight_codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "klvr/util/half.h"

using namespace klvr::codec;

namespace {

std::vector<float> wave(size_t n, float amp) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = amp * std::sin(0.37f * static_cast<float>(i) + 0.1f);
    return v;
}

}  // namespace

TEST(WeightCodec, WorkedQuantisationExample) {
    // 0.5, -0.25, 0, 0.1 at 8 bits: s = 127 / 0.500000001, float32(s) = 254; codes 127, -64
    // (tie to even), 0, 25.
    const std::vector<float> grid = {0.5f, -0.25f, 0.0f, 0.1f};
    const std::vector<float> dec = {1.0f, -2.0f};
    const std::span<const float> comps[] = {grid, dec};
    const auto enc = encode_weights(comps, 8);
    ASSERT_EQ(enc.raw.size(), 4u + 4u);
    // With the scale rounded to 254: 0.5 gives 127 (0x7f), -0.25 gives -63.5, which goes to -64
    // (0xc0), and 0.1 gives 25.4, which goes to 25 (0x19).
    EXPECT_EQ(std::vector<uint8_t>(enc.raw.begin(), enc.raw.begin() + 4),
              (std::vector<uint8_t>{0x7f, 0xc0, 0x00, 0x19}));
    ASSERT_EQ(enc.scales.size(), 1u);
    EXPECT_DOUBLE_EQ(enc.scales[0], 127.0 / 0.500000001);
    // The decoder has a max_abs entry as well, though it gets no scale.
    EXPECT_EQ(enc.max_abs, (std::vector<double>{0.5, 2.0}));
    uint16_t h[2];
    std::memcpy(h, enc.raw.data() + 4, 4);
    EXPECT_EQ(h[0], 0x3c00);
    EXPECT_EQ(h[1], 0xc000);
}

TEST(WeightCodec, LayoutsOfEachMode) {
    // Grid components of 4 and 2 values, a decoder of 3: 12, 18 and 18 bytes, the decoder from
    // byte 6, 12 and (float16 mode) 12.
    const auto a = wave(4, 0.3f), b = wave(2, 2.0f), d = wave(3, 0.7f);
    const std::span<const float> comps[] = {a, b, d};
    // At 8 bits the grids take 4 + 2 bytes and the decoder 3 * 2, so 12 in total with the decoder
    // at 6. At 16 bits the grids take 8 + 4, so it starts at 12. The float16 modes share that
    // layout but return no scales.
    struct Case {
        int bits;
        size_t size, decoder_at, n_scales;
    };
    for (const Case c : {Case{8, 12, 6, 2}, Case{16, 18, 12, 2}, Case{4, 18, 12, 0},
                         Case{32, 18, 12, 0}, Case{0, 18, 12, 0}}) {
        const auto enc = encode_weights(comps, c.bits);
        ASSERT_EQ(enc.raw.size(), c.size) << c.bits;
        EXPECT_EQ(enc.scales.size(), c.n_scales) << c.bits;
        EXPECT_EQ(enc.max_abs.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            uint16_t h;
            std::memcpy(&h, enc.raw.data() + c.decoder_at + 2 * i, 2);
            EXPECT_EQ(h, klvr::util::float_to_half(d[i])) << c.bits;
        }
    }
}

TEST(WeightCodec, CodesStayWithinQmaxAndRoundTripWithinHalfAStep) {
    for (int bits : {8, 16}) {
        const double qmax = bits == 8 ? 127 : 32767;
        const auto x = wave(100000, 0.02f);
        const auto dec = wave(10, 1.0f);
        const std::span<const float> comps[] = {x, dec};
        const auto enc = encode_weights(comps, bits);
        // Encoding multiplies by the scale and decoding by mult, so mult is the reciprocal.
        const float mult = static_cast<float>(1.0 / enc.scales[0]);
        const WeightSegment segs[] = {
            {bits == 8 ? PackedKind::Int8 : PackedKind::Int16, x.size(), mult},
            {PackedKind::Float16, dec.size(), 1.0f}};
        std::vector<float> out(x.size() + dec.size());
        // The check returns the number of floats the segments yield, which is the room out must
        // have before anything is written to it.
        ASSERT_EQ(check_weight_segments(enc.raw.size(), segs), out.size());
        dequantize_weights(enc.raw.data(), enc.raw.size(), segs, out.data());
        double worst = 0;
        for (size_t i = 0; i < x.size(); ++i) worst = std::max(worst, static_cast<double>(std::fabs(out[i] - x[i])));
        // Rounding to the nearest code is off by at most half a step of 1 / scale; the factor
        // 1.001 leaves room for float32 rounding.
        EXPECT_LE(worst, 0.5 * (1.0 / enc.scales[0]) * 1.001) << bits;
        int extreme = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            // 16-bit codes are stored low byte first, and the cast to int16_t brings back the
            // sign.
            const int code = bits == 8 ? static_cast<int8_t>(enc.raw[i])
                                       : static_cast<int16_t>(enc.raw[2 * i] | enc.raw[2 * i + 1] << 8);
            ASSERT_LE(std::abs(code), qmax);
            extreme = std::max(extreme, std::abs(code));
        }
        // The scale maps the largest magnitude onto qmax, so that code must actually occur; a
        // smaller one would waste range.
        EXPECT_EQ(extreme, qmax);
        for (size_t i = 0; i < dec.size(); ++i) {
            EXPECT_EQ(out[x.size() + i], klvr::util::half_to_float(klvr::util::float_to_half(dec[i])));
        }
    }
}

TEST(WeightCodec, AllZeroComponentGivesZeroCodes) {
    const std::vector<float> zeros(5, 0.0f), dec = {0.5f};
    const std::span<const float> comps[] = {zeros, dec};
    const auto enc = encode_weights(comps, 16);
    // The scale is qmax / (max_abs + 1e-9). The small term keeps it finite when the component is
    // all zeros.
    EXPECT_DOUBLE_EQ(enc.scales[0], 32767.0 / 1e-9);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(enc.raw[i], 0);
}

TEST(WeightCodec, TiesRoundToEven) {
    // Products 2.5 and -3.5 with a scale of exactly 1: max_abs chosen so float32(s) == 1.
    const std::vector<float> x = {2.5f, -3.5f, 0.5f, 1.5f};
    uint8_t codes[4];
    // Rounding halves away from zero would give 3, -4, 1, 2 here; ties to even give 2, -4, 0, 2.
    quantize_tensor(x, 1.0, 8, codes);
    EXPECT_EQ(static_cast<int8_t>(codes[0]), 2);
    EXPECT_EQ(static_cast<int8_t>(codes[1]), -4);
    EXPECT_EQ(static_cast<int8_t>(codes[2]), 0);
    EXPECT_EQ(static_cast<int8_t>(codes[3]), 2);
}

TEST(WeightCodec, RefusesWhatCannotBeQuantised) {
    const std::vector<float> empty, dec = {1.0f};
    const std::vector<float> bad = {1.0f, std::numeric_limits<float>::quiet_NaN()};
    const std::vector<float> inf = {std::numeric_limits<float>::infinity()};
    {
        const std::span<const float> comps[] = {empty, dec};
        EXPECT_THROW(encode_weights(comps, 8), std::invalid_argument);
        EXPECT_NO_THROW(encode_weights(comps, 0));  // float16 accepts empty components
    }
    // Neither NaN nor infinity leaves a usable scale, so quantising refuses them, while float16
    // can represent both.
    for (const auto* v : {&bad, &inf}) {
        const std::span<const float> comps[] = {*v, dec};
        EXPECT_THROW(encode_weights(comps, 16), std::invalid_argument);
        EXPECT_NO_THROW(encode_weights(comps, 0));
    }
    EXPECT_THROW(encode_weights({}, 8), std::invalid_argument);
    EXPECT_TRUE(encode_weights({}, 0).raw.empty());
    // The NaN comes after 1.0, where a plain greater-than scan would skip it and return 1.
    EXPECT_TRUE(std::isnan(max_abs(bad)));
}

TEST(WeightCodec, SegmentsMustCoverThePayload) {
    // int8 [-1, 0, 1] / 127, then float16 [1.0, -2.0] from the odd byte offset 3.
    const uint8_t raw[] = {0x81, 0x00, 0x7f, 0x00, 0x3c, 0x00, 0xc0};
    const float r = static_cast<float>(1.0 / 127.0);
    // 3 * 1 + 2 * 2 = 7 bytes, exactly the payload. The halves start at an odd offset, so they
    // cannot be assumed to be aligned.
    const WeightSegment segs[] = {{PackedKind::Int8, 3, r}, {PackedKind::Float16, 2, 1.0f}};
    float out[5];
    dequantize_weights(raw, sizeof raw, segs, out);
    EXPECT_EQ(out[0], -127.0f * r);
    EXPECT_EQ(out[2], 127.0f * r);
    EXPECT_EQ(out[3], 1.0f);
    EXPECT_EQ(out[4], -2.0f);
    // An empty segment takes no bytes and is allowed: 0 + 7 covers the seven bytes.
    const WeightSegment zero[] = {{PackedKind::Int16, 0, 1.0f}, {PackedKind::Int8, 7, 1.0f}};
    EXPECT_EQ(check_weight_segments(7, zero), 7u);

    struct Case {
        const char* name;
        std::vector<WeightSegment> segs;
        size_t len;
    };
    // "short" leaves one of four bytes uncovered, and "past the end" needs six. The count in "huge
    // size" is 2^63, whose byte size of 2^64 wraps to 0 in 64 bits.
    const Case bad[] = {
        {"short", {{PackedKind::Int8, 3, 1.0f}}, 4},
        {"past the end", {{PackedKind::Int16, 3, 1.0f}}, 4},
        {"huge size", {{PackedKind::Int16, ~uint64_t{0} / 2 + 1, 1.0f}}, 4},
        {"unknown kind", {{static_cast<PackedKind>(7), 4, 1.0f}}, 4},
        {"nothing for bytes", {}, 1},
    };
    for (const auto& c : bad) {
        EXPECT_THROW(check_weight_segments(c.len, c.segs), std::invalid_argument) << c.name;
    }
}
