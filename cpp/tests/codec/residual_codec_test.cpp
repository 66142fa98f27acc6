/*
 * Tests the residual section from both ends: encode_residuals writes it, and
 * parse_chunked_section, read_frame_record and decode_frame_record take it apart in that order,
 * each using what the one before returned. A section with outliers is four zero bytes, a flag byte
 * of 1, a shape and offset table, then one record per frame with zstd position deltas and xz
 * values. Values are integer codes, scaled either per frame or, in native mode, per band. Further
 * tests cover block positions, dense arrays, bitmap outliers, damaged input and ReadBack, which
 * judges codes by the value a reader would rebuild.
 */
#include "klvr/codec/residual_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "klvr/codec/xz_codec.h"
#include "klvr/codec/zstd_codec.h"
#include "klvr/util/half.h"

using namespace klvr::codec;

namespace {

// Outliers of one frame: pos[i] counts elements from the start of that frame, as (y * W + x) * C +
// band, and val[i] is the scaled value there.
struct Frame {
    std::vector<int64_t> pos;
    std::vector<float> val;
};

struct Decoded {
    ChunkedSection cs;
    std::vector<Frame> frames;
};

// Uses memcpy because a field after a variable-length block can fall on an unaligned offset. There
// is no bounds check, so the caller must keep i + sizeof(T) within b.
template <typename T>
T at(const std::vector<uint8_t>& b, size_t i) {
    T v;
    std::memcpy(&v, b.data() + i, sizeof(T));
    return v;
}

// Appends v as it lies in memory. The argument's type sets the field width, hence the explicit
// uint32_t casts at the call sites.
template <typename T>
void put(std::vector<uint8_t>& b, T v) {
    const size_t i = b.size();
    b.resize(i + sizeof(T));
    std::memcpy(b.data() + i, &v, sizeof(T));
}

// Reads a written section back the way a reader does: flag, chunked header, every frame.
Decoded decode_section(const std::vector<uint8_t>& s, int value_bits,
                       const std::vector<float>& band_scales) {
    EXPECT_EQ(at<uint32_t>(s, 0), 0u);
    // A section without outliers has 0 here and no header after it, so this helper is for sections
    // that store something.
    EXPECT_EQ(s[4], 1);
    const uint8_t* tail = s.data() + 5;
    const size_t n = s.size() - 5;
    Decoded d{parse_chunked_section(tail, n), {}};
    const uint8_t* records = tail + d.cs.records_begin;
    for (int64_t t = 0; t < d.cs.T; ++t) {
        const FrameRecord r = read_frame_record(records, d.cs.records_len, d.cs.offsets, t,
                                                d.cs.H, d.cs.W, d.cs.C);
        // read_frame_record has checked the count against H * W * C by now, so it can size the
        // arrays that decode_frame_record fills.
        Frame f{std::vector<int64_t>(r.count), std::vector<float>(r.count)};
        decode_frame_record(r, d.cs.H, d.cs.W, d.cs.C, BlockCodec::Lzma, value_bits, band_scales,
                            f.pos.data(), f.val.data());
        d.frames.push_back(f);
    }
    return d;
}

// Drops the leading word and the flag, since parse_chunked_section starts at the shape.
std::vector<uint8_t> chunked_tail(const std::vector<uint8_t>& section) {
    return {section.begin() + 5, section.end()};
}

}  // namespace

TEST(ResidualCodec, NoOutliersIsFiveZeroBytes) {
    // With band scales given, native is true even though nothing was stored, while width and scale
    // still read 16 and 1.0.
    for (const auto& bs : {std::vector<double>{}, std::vector<double>{0.1, 0.2}}) {
        const auto enc = encode_residuals({}, {}, 3, 4, 4, 2, bs, 3, 6);
        EXPECT_EQ(enc.section, (std::vector<uint8_t>{0, 0, 0, 0, 0}));
        EXPECT_EQ(enc.n_stored, 0u);
        EXPECT_EQ(enc.value_bits, 16);
        EXPECT_EQ(enc.value_scale, 1.0);
        EXPECT_EQ(enc.native, !bs.empty());
    }
    // Outliers that all lie outside the cube store nothing and count nothing.
    const int64_t idx[] = {-1, 3 * 32, 1000};
    // The cube has 3 * 4 * 4 * 2 = 96 elements, so 96 is the first index past its end. Such
    // indices are dropped, not refused.
    const float val[] = {1.0f, 2.0f, 3.0f};
    const auto enc = encode_residuals(idx, val, 3, 4, 4, 2, {}, 3, 6);
    EXPECT_EQ(enc.section.size(), 5u);
    EXPECT_EQ(enc.n_stored, 0u);
}

TEST(ResidualCodec, LayoutWithOutliersOnlyInTheLastFrame) {
    const int64_t T = 4, H = 2, W = 3, C = 2, S = H * W * C;
    // S is 12, so the indices are 41 and 43. Both fall in frame 3, and frames 0 to 2 still get a
    // record each.
    const int64_t idx[] = {3 * S + 5, 3 * S + 7};
    const float val[] = {0.5f, -0.25f};
    const auto enc = encode_residuals(idx, val, T, H, W, C, {}, 3, 6);
    const auto& s = enc.section;
    EXPECT_EQ(at<int32_t>(s, 5), T);
    EXPECT_EQ(at<int32_t>(s, 9), H);
    EXPECT_EQ(at<int32_t>(s, 13), W);
    EXPECT_EQ(at<int32_t>(s, 17), C);
    EXPECT_EQ(at<uint32_t>(s, 21), uint32_t(T + 1));
    // Offsets count from the start of the records area. An empty record is 16 bytes, so frame 3
    // starts at 48.
    for (int f = 0; f < 4; ++f) EXPECT_EQ(at<uint64_t>(s, 25 + 8 * f), uint64_t(16 * f));
    const size_t area = 25 + 8 * (T + 1);
    // The extra entry marks the end of the last record, so each frame has both a start and an end.
    EXPECT_EQ(at<uint64_t>(s, 25 + 8 * T), s.size() - area);
    // Little-endian 1.0f as the scale, then three zero words: positions length, count and values
    // length.
    const std::vector<uint8_t> empty = {0x00, 0x00, 0x80, 0x3f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(s.begin() + area, s.begin() + area + 16), empty);
    // The last record: scale 0.5 / 32767, one zstd delta block holding 5 and 2, count 2.
    const size_t rec = area + 48;
    EXPECT_EQ(at<float>(s, rec), static_cast<float>(0.5 / 32767.0));
    const uint32_t p = at<uint32_t>(s, rec + 4);
    // Positions are relative to the frame and stored as steps: 5, then 7 - 5 = 2.
    const auto deltas = zstd_decompress(s.data() + rec + 8, p, 8);
    EXPECT_EQ(at<int32_t>(deltas, 0), 5);
    EXPECT_EQ(at<int32_t>(deltas, 4), 2);
    EXPECT_EQ(at<uint32_t>(s, rec + 8 + p), 2u);
    const uint32_t v = at<uint32_t>(s, rec + 12 + p);
    // Four 4-byte fields and the two blocks make up the record, and nothing follows it.
    EXPECT_EQ(rec + 16 + p + v, s.size());
    std::vector<uint8_t> q(4);
    xz_decompress_into(s.data() + rec + 16 + p, v, q.data(), 4);
    EXPECT_EQ(at<int16_t>(q, 0), 32767);
    EXPECT_EQ(at<int16_t>(q, 2), -16384);  // -0.25 / (0.5 / 32767) = -16383.5, ties to even
    EXPECT_EQ(enc.position_bytes, p);
    EXPECT_EQ(enc.value_bytes, v);
    EXPECT_EQ(enc.value_scale, 0.5 / 32767.0);
}

TEST(ResidualCodec, RoundTripPerFrameScales) {
    const int64_t T = 5, H = 7, W = 9, C = 3, S = H * W * C;
    std::mt19937 rng(1);
    std::vector<int64_t> idx;
    std::vector<float> val;
    for (int64_t i = 0; i < T * S; ++i) {
        if (rng() % 7 == 0 && i / S != 2) {  // frame 2 stays empty
            idx.push_back(i);
            // Multiples of 1/256 up to 1000/256 in size are exact in float32, so the measured
            // error comes from the codec and not from the input.
            val.push_back(std::ldexp(static_cast<float>(int(rng() % 2001) - 1000), -8));
        }
    }
    // Given shuffled: the writer sorts.
    std::vector<size_t> order(idx.size());
    // 7919 is prime and larger than the 756 outliers that are possible here, so i * 7919 modulo
    // the size hits each index once.
    for (size_t i = 0; i < order.size(); ++i) order[i] = (i * 7919) % order.size();
    std::vector<int64_t> sidx;
    std::vector<float> sval;
    for (size_t o : order) {
        sidx.push_back(idx[o]);
        sval.push_back(val[o]);
    }
    const auto enc = encode_residuals(sidx, sval, T, H, W, C, {}, 3, 6);
    EXPECT_FALSE(enc.native);
    EXPECT_EQ(enc.value_bits, 16);
    EXPECT_EQ(enc.n_stored, idx.size());
    const auto d = decode_section(enc.section, 16, {});
    // k runs on through idx and val without a reset per frame, which works because idx was filled
    // in ascending order.
    size_t k = 0;
    for (int64_t t = 0; t < T; ++t) {
        const auto& f = d.frames[t];
        if (t == 2) {
            EXPECT_TRUE(f.pos.empty());
        }
        double m = 0;
        for (size_t i = k; i < k + f.pos.size(); ++i) m = std::max(m, std::fabs(double(val[i])));
        // Recomputes the writer's step: the frame's largest magnitude maps to code 32767, with a
        // floor of 1e-6.
        const double step = std::max(m / 32767.0, 1e-6);
        for (size_t i = 0; i < f.pos.size(); ++i, ++k) {
            ASSERT_EQ(f.pos[i], idx[k] - t * S);
            // Rounding to the nearest code is off by at most half a step. The factor 1.0001 leaves
            // room for float32 rounding.
            ASSERT_NEAR(f.val[i], val[k], 0.5 * step * 1.0001);
        }
    }
    EXPECT_EQ(k, idx.size());
}

TEST(ResidualCodec, NativeModeChoosesItsIntegerWidth) {
    // Values in digital numbers of scale 0.5: 63.5 DN = 127 -> int8; 63.75 -> 127.5 -> 128
    // -> int16; 63.25 -> 126.5 -> 126 (ties to even) -> int8.
    const std::vector<double> bs = {0.5, 2.0};
    struct Case {
        float value;
        int bits;
        int16_t stored;
    };
    // -64.0 is -128 units, which int8 could hold, yet 16 bits are expected: the narrow width is
    // limited to -127..127.
    for (const Case c : {Case{63.5f, 8, 127}, Case{63.75f, 16, 128}, Case{63.25f, 8, 126},
                         Case{-64.0f, 16, -128}, Case{-63.5f, 8, -127}}) {
        const int64_t idx[] = {2, 5};  // bands 0 and 1
        // The second value is 4.0 / 2.0 = 2 units, small enough that the first one decides the
        // width of the section.
        const float val[] = {c.value, 4.0f};
        const auto enc = encode_residuals(idx, val, 1, 2, 2, 2, bs, 3, 6);
        ASSERT_TRUE(enc.native) << c.value;
        EXPECT_EQ(enc.value_bits, c.bits) << c.value;
        // The layout has no field for the width, so the reader must be told it.
        const auto d = decode_section(enc.section, c.bits, {0.5f, 2.0f});
        EXPECT_EQ(d.frames[0].val[0], c.stored * 0.5f) << c.value;
        EXPECT_EQ(d.frames[0].val[1], 4.0f);
        // Every native record carries the scale 1.0.
        const auto tail = chunked_tail(enc.section);
        const auto cs = parse_chunked_section(tail.data(), tail.size());
        EXPECT_EQ(read_frame_record(tail.data() + cs.records_begin, cs.records_len, cs.offsets, 0,
                                    2, 2, 2).scale,
                  1.0f);
    }
}

TEST(ResidualCodec, NativeValuesBeyondInt16FallBackToFrameScales) {
    // 40000 DN cannot be stored as int16: clamping would break the error bound.
    const std::vector<double> bs = {1.0};
    const int64_t idx[] = {0, 1};
    const float val[] = {40000.0f, -3.0f};
    const auto enc = encode_residuals(idx, val, 1, 1, 2, 1, bs, 3, 6);
    EXPECT_FALSE(enc.native);
    EXPECT_EQ(enc.value_bits, 16);
    const auto d = decode_section(enc.section, 16, {});
    // The step is 40000 / 32767, about 1.22, so -3 becomes code -2 and reads back as about -2.44.
    // The tolerance is one whole step.
    EXPECT_NEAR(d.frames[0].val[0], 40000.0f, 40000.0 / 32767);
    EXPECT_NEAR(d.frames[0].val[1], -3.0f, 40000.0 / 32767);
    // 32767 DN still fits.
    const float fits[] = {32767.0f, -32767.0f};
    // Both ends of the symmetric range stay in band units.
    EXPECT_TRUE(encode_residuals(idx, fits, 1, 1, 2, 1, bs, 3, 6).native);
}

TEST(ResidualCodec, SmallFramesUseTheScaleFloor) {
    const int64_t idx[] = {0};
    const float val[] = {0.01f};
    // 0.01 / 32767 is about 3.1e-7, below the floor of 1e-6, so the floor is used and the code is
    // 10000 instead of 32767.
    const auto enc = encode_residuals(idx, val, 1, 1, 1, 1, {}, 3, 6);
    const auto tail = chunked_tail(enc.section);
    const auto cs = parse_chunked_section(tail.data(), tail.size());
    EXPECT_EQ(read_frame_record(tail.data() + cs.records_begin, cs.records_len, cs.offsets, 0, 1,
                                1, 1).scale,
              1e-6f);
    EXPECT_EQ(enc.value_scale, 1e-6);
}

TEST(ResidualCodec, WriterRefusesBadInput) {
    const int64_t two[] = {0, 1}, dup[] = {4, 4}, one[] = {0};
    const float vals[] = {1.0f, 2.0f}, nan[] = {std::numeric_limits<float>::quiet_NaN(), 1.0f};
    // A position may appear once: the second 4 would give a delta of 0, which the reader refuses
    // as well.
    EXPECT_THROW(encode_residuals(dup, vals, 1, 4, 4, 1, {}, 3, 6), std::invalid_argument);
    EXPECT_THROW(encode_residuals(one, vals, 1, 4, 4, 1, {}, 3, 6), std::invalid_argument);
    EXPECT_THROW(encode_residuals(two, nan, 1, 4, 4, 1, {}, 3, 6), std::invalid_argument);
    EXPECT_THROW(encode_residuals(two, vals, -1, 4, 4, 1, {}, 3, 6), std::invalid_argument);
    // This is 2^32 elements per frame. The limit of 2^31 keeps the highest position, 2^31 - 1,
    // within an int32 delta.
    EXPECT_THROW(encode_residuals(two, vals, 1, 65536, 65536, 1, {}, 3, 6), std::invalid_argument);
    EXPECT_NO_THROW(encode_residuals(two, vals, 1, 32768, 65536, 1, {}, 3, 6));  // 2^31 exactly
    const std::vector<double> zero = {0.0}, short_bs = {1.0}, nonfinite = {INFINITY, 1.0};
    EXPECT_THROW(encode_residuals(two, vals, 1, 1, 1, 2, zero, 3, 6), std::invalid_argument);
    // C is 2 here, so a single scale is refused, and so is a list of the right length with an
    // infinite entry.
    EXPECT_THROW(encode_residuals(two, vals, 1, 1, 1, 2, short_bs, 3, 6), std::invalid_argument);
    EXPECT_THROW(encode_residuals(two, vals, 1, 1, 1, 2, nonfinite, 3, 6), std::invalid_argument);
    // xz presets end at 9, so 10 is refused with XzError.
    EXPECT_THROW(encode_residuals(two, vals, 1, 1, 1, 2, {}, 3, 10), XzError);
}

TEST(ResidualCodec, BlockOutliersLandOnTheirPixels) {
    // 2 x 2 blocks over a 5 x 5 grid of 3 bands: a 3 x 3 block grid, rows of 12 columns.
    const int64_t T = 2, H = 5, W = 5, C = 3, bh = 2, bw = 2, rw = C * bh * bw;
    // by and bx pick the block, dy and dx the pixel inside it. kept is false where that pixel lies
    // past the 5 x 5 grid, which 3 x 3 blocks of 2 overshoot by one row and one column.
    struct Case {
        int64_t t, by, bx, dy, dx, band;
        bool kept;
    };
    const Case cases[] = {{0, 0, 0, 0, 0, 0, true}, {1, 2, 1, 0, 1, 2, true},
                          {0, 1, 2, 1, 0, 1, true}, {0, 2, 0, 1, 0, 0, false},  // row 5: padding
                          {1, 0, 2, 0, 1, 1, false}};                           // column 5
    std::vector<int64_t> idx;
    std::vector<float> val;
    for (const Case& c : cases) {
        // Block rows are numbered by frame, then block row, then block column. The second case
        // gives row 9 + 6 + 1 = 16 and index 16 * 12 + 5 = 197, which is frame 1, pixel (4, 3),
        // band 2, or cube index 146.
        const int64_t row = c.t * 9 + c.by * 3 + c.bx;
        idx.push_back(row * rw + (c.dy * bw + c.dx) * C + c.band);
        // Values 1 to 5 record the input order, so a value that lands on the wrong pixel is caught
        // below.
        val.push_back(static_cast<float>(idx.size()));
    }
    const auto px = block_outliers_to_pixels(idx, val, T, H, W, C, bh, bw);
    std::vector<std::pair<int64_t, float>> expected;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        if (!c.kept) continue;
        const int64_t y = c.by * bh + c.dy, x = c.bx * bw + c.dx;
        expected.push_back({((c.t * H + y) * W + x) * C + c.band, float(i + 1)});
    }
    // The result comes back sorted by cube index, not in input order.
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(px.indices.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(px.indices[i], expected[i].first);
        EXPECT_EQ(px.values[i], expected[i].second);
    }
    // Every block position of a full grid maps to a distinct pixel.
    std::vector<int64_t> all;
    for (int64_t i = 0; i < T * 9 * rw; ++i) all.push_back(i);
    const auto every = block_outliers_to_pixels(all, std::vector<float>(all.size(), 1.0f), T, H,
                                                W, C, bh, bw);
    // 216 block positions go in and the 150 inside the grid come out as 0 to 149 without a gap, so
    // padding was dropped and nothing collided.
    EXPECT_EQ(every.indices.size(), size_t(T * H * W * C));
    for (size_t i = 0; i < every.indices.size(); ++i) EXPECT_EQ(every.indices[i], int64_t(i));
    // 216 is one past the last block position. Padding is dropped without complaint, but an index
    // beyond the block array is an error.
    const int64_t outside[] = {T * 9 * rw};
    const float v1[] = {1.0f};
    EXPECT_THROW(block_outliers_to_pixels(outside, v1, T, H, W, C, bh, bw), std::invalid_argument);
    EXPECT_THROW(block_outliers_to_pixels(outside, v1, T, H, W, C, 0, bw), std::invalid_argument);
}

TEST(ResidualCodec, DenseMainArrays) {
    // Puts 16 zero bytes in front of the values before compressing. The decoder leaves them out of
    // its count: 4 value bytes are reported as 2 int16, not 10.
    auto block = [](const std::vector<uint8_t>& values, BlockCodec codec) {
        std::vector<uint8_t> raw(16, 0);
        raw.insert(raw.end(), values.begin(), values.end());
        return codec == BlockCodec::Zstd ? zstd_compress(raw.data(), raw.size(), 3)
                                         : xz_compress(raw.data(), raw.size(), 6);
    };
    const std::vector<uint8_t> i16 = {3, 0, 0xfe, 0xff};  // 3, -2
    for (BlockCodec codec : {BlockCodec::Zstd, BlockCodec::Lzma}) {
        const auto b = block(i16, codec);
        float out[2];
        decode_dense_residuals(b.data(), b.size(), codec, DenseType::Int16, 0.5f, out, 2);
        EXPECT_EQ(out[0], 1.5f);
        EXPECT_EQ(out[1], -1.0f);
        // float16 is not scaled: 0x3c00 = 1.0
        const auto h = block({0x00, 0x3c, 0x00, 0xc0}, codec);
        // 0xc000 is -2.0. If the scale of 2.0 were applied, the results would be 2.0 and -4.0.
        decode_dense_residuals(h.data(), h.size(), codec, DenseType::Float16, 2.0f, out, 2);
        EXPECT_EQ(out[0], 1.0f);
        EXPECT_EQ(out[1], -2.0f);
        const auto i8 = block({0x81, 0x05}, codec);
        decode_dense_residuals(i8.data(), i8.size(), codec, DenseType::Int8, 2.0f, out, 2);
        EXPECT_EQ(out[0], -254.0f);
        EXPECT_EQ(out[1], 10.0f);
        // Caught by hand because the message is part of the check: it has to name both counts.
        try {
            decode_dense_residuals(b.data(), b.size(), codec, DenseType::Int16, 1.0f, out, 3);
            ADD_FAILURE();
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Residual size mismatch! Expected 3, got 2.");
        }
        // Surplus values are refused too, not cut to the requested length.
        float one[1];
        EXPECT_THROW(decode_dense_residuals(b.data(), b.size(), codec, DenseType::Int16, 1.0f,
                                            one, 1),
                     std::invalid_argument);
        // Three bytes are one and a half int16. Asking for one value must still fail, so the odd
        // byte is not rounded away.
        const auto odd = block({1, 2, 3}, codec);
        EXPECT_THROW(decode_dense_residuals(odd.data(), odd.size(), codec, DenseType::Int16, 1.0f,
                                            out, 1),
                     std::invalid_argument);
        // A compressed block cut short has to surface as invalid_argument with both codecs.
        EXPECT_THROW(decode_dense_residuals(b.data(), b.size() - 3, codec, DenseType::Int16, 1.0f,
                                            out, 2),
                     std::invalid_argument);
    }
}

namespace {

// Builds a bitmap section by hand: four int32 dimensions with n_bits as the third, bitmap length,
// bitmap, scale, values length, values. The bitmap is zstd in either case, and codec applies to
// the values. List the set bits in ascending order, as values are matched to them in bit order.
std::vector<uint8_t> bitmap_tail(const std::vector<uint64_t>& set, uint64_t n_bits,
                                 const std::vector<int16_t>& values, float s, BlockCodec codec) {
    std::vector<uint8_t> bits((n_bits + 7) / 8, 0);
    // The first bit of a byte is its highest: k = 9 goes into byte 1 with mask 0x80 >> 1 = 0x40.
    for (uint64_t k : set) bits[k >> 3] |= uint8_t(0x80 >> (k & 7));
    const auto bmp = zstd_compress(bits.data(), bits.size(), 3);
    const auto vb = codec == BlockCodec::Zstd
                        ? zstd_compress(values.data(), values.size() * 2, 3)
                        : xz_compress(values.data(), values.size() * 2, 6);
    std::vector<uint8_t> t;
    for (int32_t d : {1, 1, int32_t(n_bits), 1}) put(t, d);
    put(t, uint32_t(bmp.size()));
    t.insert(t.end(), bmp.begin(), bmp.end());
    put(t, s);
    put(t, uint32_t(vb.size()));
    t.insert(t.end(), vb.begin(), vb.end());
    return t;
}

}  // namespace

TEST(ResidualCodec, BitmapOutliersReplaceDenseValues) {
    for (BlockCodec codec : {BlockCodec::Lzma, BlockCodec::Zstd}) {
        // 10, -4 and 2 times 0.25 go to elements 5, 9 and 700. They overwrite the 7.0 there;
        // adding would give 9.5 at element 5.
        const auto tail = bitmap_tail({5, 9, 700}, 800, {10, -4, 2}, 0.25f, codec);
        std::vector<float> dense(800, 7.0f);
        EXPECT_EQ(apply_bitmap_outliers(tail.data(), tail.size(), codec, dense.data(), 800), 3u);
        EXPECT_EQ(dense[5], 2.5f);
        EXPECT_EQ(dense[9], -1.0f);
        EXPECT_EQ(dense[700], 0.5f);
        EXPECT_EQ(dense[6], 7.0f);
        // 3 set bits, 4 values; and 3 set bits, 2 values.
        for (const auto& vals : {std::vector<int16_t>{1, 2, 3, 4}, std::vector<int16_t>{1, 2}}) {
            const auto bad = bitmap_tail({5, 9, 700}, 800, vals, 1.0f, codec);
            try {
                apply_bitmap_outliers(bad.data(), bad.size(), codec, dense.data(), 800);
                ADD_FAILURE();
            } catch (const std::invalid_argument& e) {
                // rfind with position 0 tests for a prefix, which leaves the rest open because the
                // two cases differ in their value counts.
                EXPECT_EQ(std::string(e.what()).rfind("Outlier bitmap / value count mismatch: 3 vs ", 0), 0u)
                    << e.what();
            }
        }
        // A set bit beyond the dense array: nothing is written.
        std::vector<float> small(600, 7.0f);
        // Bit 700 is past 600, yet element 5 must keep its 7.0, so the bounds have to be checked
        // before the first write.
        EXPECT_THROW(apply_bitmap_outliers(tail.data(), tail.size(), codec, small.data(), 600),
                     std::out_of_range);
        EXPECT_EQ(small[5], 7.0f);
        // The cuts fall before the first byte, in the shape, in the bitmap length, in the bitmap
        // and at the last byte of the value block.
        for (size_t cut : {size_t(0), size_t(10), size_t(19), size_t(25), tail.size() - 1}) {
            EXPECT_THROW(apply_bitmap_outliers(tail.data(), cut, codec, dense.data(), 800),
                         std::invalid_argument)
                << cut;
        }
    }
    // A bitmap shorter than its shape: the missing bits are 0.
    const auto shortmap = bitmap_tail({3}, 8, {6}, 1.0f, BlockCodec::Zstd);
    auto grown = shortmap;
    const int32_t more = 1000;
    // Byte 8 is the third dimension, so the shape now claims 1000 elements while the bitmap still
    // holds 8 bits.
    std::memcpy(grown.data() + 8, &more, 4);
    std::vector<float> dense(1000, 0.0f);
    EXPECT_EQ(apply_bitmap_outliers(grown.data(), grown.size(), BlockCodec::Zstd, dense.data(), 1000),
              1u);
    EXPECT_EQ(dense[3], 6.0f);
}

TEST(ResidualCodec, ChunkedHeaderChecks) {
    const int64_t idx[] = {1, 40};
    const float val[] = {1.0f, 2.0f};
    const auto enc = encode_residuals(idx, val, 12, 2, 2, 3, {}, 3, 6);
    const auto tail = chunked_tail(enc.section);
    const auto cs = parse_chunked_section(tail.data(), tail.size());
    EXPECT_EQ(cs.offsets.size(), 13u);
    EXPECT_EQ(cs.records_begin, 20u + 8 * 13);
    EXPECT_EQ(cs.records_len, tail.size() - cs.records_begin);
    // Bytes after the records area are ignored.
    auto longer = tail;
    longer.insert(longer.end(), 9, 0xaa);
    // The length of the area comes from the last offset, not from the end of the buffer.
    EXPECT_EQ(parse_chunked_section(longer.data(), longer.size()).records_len, cs.records_len);

    auto forged = tail;
    const uint32_t twelve = 12;
    // Byte 16 holds the offset count, which has to be T + 1.
    std::memcpy(forged.data() + 16, &twelve, 4);
    try {
        parse_chunked_section(forged.data(), forged.size());
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "chunked_v1 offset count mismatch: expected 13, got 12");
    }
    // These three cuts end inside the shape, inside the count and inside the sixth offset.
    EXPECT_THROW(parse_chunked_section(tail.data(), 15), std::invalid_argument);
    EXPECT_THROW(parse_chunked_section(tail.data(), 19), std::invalid_argument);
    EXPECT_THROW(parse_chunked_section(tail.data(), 20 + 8 * 5 + 3), std::invalid_argument);
    // A table cut between two entries is accepted. The fifth offset is above 0 but no bytes follow
    // it, so records_len is clipped to 0, and the bounds checks of read_frame_record must catch
    // the rest.
    const auto cut = parse_chunked_section(tail.data(), 20 + 8 * 5);  // five whole entries
    EXPECT_EQ(cut.offsets.size(), 5u);
    EXPECT_EQ(cut.records_len, 0u);
    // Without one whole entry there is no last offset to take, which gives out_of_range instead of
    // invalid_argument.
    EXPECT_THROW(parse_chunked_section(tail.data(), 20), std::out_of_range);
    // T = -1 with a count of 0 passes the count test, then has no entry.
    std::vector<uint8_t> minus(20, 0);
    const int32_t m1 = -1;
    std::memcpy(minus.data(), &m1, 4);
    EXPECT_THROW(parse_chunked_section(minus.data(), minus.size()), std::out_of_range);
    // T = 0: one entry, an empty records area.
    std::vector<uint8_t> zero(28, 0);
    const uint32_t one = 1;
    std::memcpy(zero.data() + 16, &one, 4);
    const auto z = parse_chunked_section(zero.data(), zero.size());
    EXPECT_EQ(z.offsets, std::vector<uint64_t>{0});
    EXPECT_EQ(z.records_len, 0u);
}

TEST(ResidualCodec, FrameRecordChecks) {
    // A frame has 8 elements: 1 and 5 belong to frame 0, and 13 is position 5 of frame 1.
    const int64_t idx[] = {1, 5, 13};
    const float val[] = {1.0f, 2.0f, 3.0f};
    const auto enc = encode_residuals(idx, val, 2, 2, 2, 2, {}, 3, 6);
    const auto tail = chunked_tail(enc.section);
    const auto cs = parse_chunked_section(tail.data(), tail.size());
    const uint8_t* rec = tail.data() + cs.records_begin;
    const size_t n = cs.records_len;
    EXPECT_THROW(read_frame_record(rec, n, cs.offsets, 2, 2, 2, 2), std::out_of_range);
    EXPECT_THROW(read_frame_record(rec, n, cs.offsets, -1, 2, 2, 2), std::out_of_range);
    // With one byte less, the last record would end past the area.
    EXPECT_THROW(read_frame_record(rec, n - 1, cs.offsets, 1, 2, 2, 2), std::invalid_argument);
    auto offs = cs.offsets;
    // Swapped offsets make frame 0 end before it starts.
    std::swap(offs[0], offs[1]);
    EXPECT_THROW(read_frame_record(rec, n, offs, 0, 2, 2, 2), std::invalid_argument);
    // A count above the frame's elements, or a shape that cannot hold the outliers.
    EXPECT_THROW(read_frame_record(rec, n, cs.offsets, 0, 1, 1, 1), std::invalid_argument);
    // -2 * 2 * 2 is a negative element count, which must not pass as a huge unsigned limit.
    EXPECT_THROW(read_frame_record(rec, n, cs.offsets, 0, -2, 2, 2), std::invalid_argument);
    const FrameRecord r = read_frame_record(rec, n, cs.offsets, 0, 2, 2, 2);
    ASSERT_EQ(r.count, 2u);
    std::vector<int64_t> pos(2);
    std::vector<float> v(2);
    // A band without a scale; a value width other than the stored one.
    const std::vector<float> one_scale = {1.0f};
    // Positions 1 and 5 are odd, so with C = 2 both are in band 1, past the single scale.
    EXPECT_THROW(decode_frame_record(r, 2, 2, 2, BlockCodec::Lzma, 16, one_scale, pos.data(),
                                     v.data()),
                 std::out_of_range);
    // Two outliers take 4 bytes at 16 bits, while a width of 8 expects 2.
    EXPECT_THROW(decode_frame_record(r, 2, 2, 2, BlockCodec::Lzma, 8, {}, pos.data(), v.data()),
                 std::invalid_argument);
    // The writer packed the values with xz, which the zstd decoder rejects.
    EXPECT_THROW(decode_frame_record(r, 2, 2, 2, BlockCodec::Zstd, 16, {}, pos.data(), v.data()),
                 ZstdError);
    // A count of 0 reads neither block, whatever they hold.
    FrameRecord none = r;
    none.count = 0;
    none.positions_len = 3;
    decode_frame_record(none, 2, 2, 2, BlockCodec::Lzma, 16, {}, nullptr, nullptr);
}

namespace {

// A hand-made record of the given deltas and int16 values (values zstd-compressed).
std::vector<uint8_t> record(const std::vector<int32_t>& deltas, const std::vector<int16_t>& vals,
                            float scale) {
    const auto p = zstd_compress(deltas.data(), deltas.size() * 4, 3);
    const auto v = zstd_compress(vals.data(), vals.size() * 2, 3);
    std::vector<uint8_t> r;
    r.reserve(16 + p.size() + v.size());
    put(r, scale);
    put(r, uint32_t(p.size()));
    r.insert(r.end(), p.begin(), p.end());
    // The count is taken from vals, so a deltas list of another length yields a record whose
    // positions block disagrees with its count.
    put(r, uint32_t(vals.size()));
    put(r, uint32_t(v.size()));
    r.insert(r.end(), v.begin(), v.end());
    return r;
}

// Treats r as the records area of a single frame, with offsets 0 and r.size(). pos and val are
// resized between the two calls because the count is known after read_frame_record, and the
// decoder writes through bare pointers.
void decode_one(const std::vector<uint8_t>& r, int64_t H, int64_t W, int64_t C,
                std::vector<int64_t>& pos, std::vector<float>& val,
                const std::vector<float>& band_scales = {}) {
    const std::vector<uint64_t> offs = {0, r.size()};
    const FrameRecord fr = read_frame_record(r.data(), r.size(), offs, 0, H, W, C);
    pos.resize(fr.count);
    val.resize(fr.count);
    decode_frame_record(fr, H, W, C, BlockCodec::Zstd, 16, band_scales, pos.data(), val.data());
}

}  // namespace

TEST(ResidualCodec, PositionsAreRunningSumsInSixtyFourBits) {
    std::vector<int64_t> pos;
    std::vector<float> val;
    // A first delta of 0 is valid and means position 0; a 0 further on would repeat a position.
    decode_one(record({0, 3, 4}, {1, 2, 3}, 2.0f), 4, 4, 1, pos, val);
    EXPECT_EQ(pos, (std::vector<int64_t>{0, 3, 7}));
    EXPECT_EQ(val, (std::vector<float>{2.0f, 4.0f, 6.0f}));
    // Native band scales: position 7 with C = 4 is band 3.
    decode_one(record({7}, {3}, 9.0f), 1, 2, 4, pos, val, {0.5f, 1.0f, 2.0f, 4.0f});
    // 3 * 4.0 = 12. The record's own scale of 9.0 is ignored; it would have given 27.
    EXPECT_EQ(val[0], 12.0f);
    // Sums past 2^31 - 1 stay exact within a frame of 2^31 elements.
    decode_one(record({2000000000, 147483647}, {1, 1}, 1.0f), 32768, 65536, 1, pos, val);
    // 2000000000 + 147483647 is 2^31 - 1, the last position of this frame.
    EXPECT_EQ(pos[1], 2147483647);
    struct Case {
        const char* name;
        std::vector<int32_t> deltas;
    };
    // The frame has 16 elements, so positions must rise strictly within 0..15. The sums here are
    // 2, 2, then 5, 3, then -1, 2, and last 10, 16, where 16 is one past the end.
    for (const Case& c : {Case{"repeat", {2, 0}}, Case{"backwards", {5, -2}},
                          Case{"negative", {-1, 3}}, Case{"past the frame", {10, 6}}}) {
        EXPECT_ANY_THROW(decode_one(record(c.deltas, {1, 1}, 1.0f), 4, 4, 1, pos, val)) << c.name;
    }
    // Blocks that disagree with the count.
    EXPECT_THROW(decode_one(record({1, 2}, {1}, 1.0f), 4, 4, 1, pos, val), std::invalid_argument);
    auto r = record({1, 2}, {1, 2, 3}, 1.0f);
    // Three deltas against a count of 2 make 12 bytes where 8 are expected.
    EXPECT_THROW(decode_one(record({1, 2, 3}, {1, 2}, 1.0f), 4, 4, 1, pos, val),
                 std::invalid_argument);
}

TEST(ResidualCodec, DamagedSectionsOnlyThrow) {
    std::mt19937 rng(3);
    std::vector<int64_t> idx;
    std::vector<float> val;
    // Steps of 1 to 9 give ascending, distinct indices over three frames of 60 elements.
    for (int64_t i = 0; i < 3 * 60; i += 1 + int64_t(rng() % 9)) {
        idx.push_back(i);
        val.push_back(float(int(rng() % 200) - 100));
    }
    const auto enc = encode_residuals(idx, val, 3, 4, 5, 3, {}, 3, 6);
    // Reads a section in the same order as decode_section but expects nothing of its content. The
    // two caught types, with whatever derives from them, are the permitted ways to fail; another
    // exception escapes and fails the test.
    auto try_decode = [](const std::vector<uint8_t>& s) {
        try {
            if (s.size() < 5) return;
            const auto cs = parse_chunked_section(s.data() + 5, s.size() - 5);
            const uint8_t* rec = s.data() + 5 + cs.records_begin;
            // A damaged header can claim another T, so the loop stops at 8 frames.
            for (int64_t t = 0; t < cs.T && t < 8; ++t) {
                // Caught per frame, so one bad record does not keep the later ones from being
                // tried.
                try {
                    const auto fr = read_frame_record(rec, cs.records_len, cs.offsets, t, cs.H,
                                                      cs.W, cs.C);
                    std::vector<int64_t> pos(fr.count);
                    std::vector<float> v(fr.count);
                    decode_frame_record(fr, cs.H, cs.W, cs.C, BlockCodec::Lzma, 16, {},
                                        pos.data(), v.data());
                } catch (const std::invalid_argument&) {
                } catch (const std::out_of_range&) {
                }
            }
        } catch (const std::invalid_argument&) {
        } catch (const std::out_of_range&) {
        }
    };
    // Tries each prefix of the section, from empty to one byte short.
    for (size_t cut = 0; cut < enc.section.size(); ++cut) {
        try_decode(std::vector<uint8_t>(enc.section.begin(), enc.section.begin() + cut));
    }
    // Starts at 5 because try_decode does not look at the first five bytes. The masks flip the
    // lowest bit, the highest bit and the whole byte, so a length or offset changes by a little or
    // by a lot.
    for (size_t i = 5; i < enc.section.size(); ++i) {
        for (uint8_t x : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xff}}) {
            auto s = enc.section;
            s[i] ^= x;
            try_decode(s);
        }
    }
}

TEST(ResidualCodec, ReadBackPicksTheCodeNearestTheTarget) {
    // values read back as read + float32(code * scale) in float32, as the reader rebuilds them
    std::mt19937 rng(7);
    const int64_t T = 3, H = 8, W = 8, C = 2, S = H * W * C;
    std::vector<int64_t> idx;
    std::vector<float> val, reads, targets;
    // A step of 3 with two bands alternates between band 0 and band 1, so both bounds come into
    // play.
    for (int64_t i = 0; i < T * S; i += 3) {
        const float read = 1000.0f + static_cast<float>(rng() % 1000) * 0.37f;
        const float target = read + (static_cast<float>(rng() % 20001) - 10000.0f) * 1e-3f;
        if (target == read) continue;
        idx.push_back(i);
        reads.push_back(read);
        targets.push_back(target);
        val.push_back(static_cast<float>(static_cast<double>(target) - static_cast<double>(read)));
    }
    const std::vector<double> thr = {0.01, 0.02};
    const auto enc = encode_residuals(idx, val, T, H, W, C, {}, 3, 6, ReadBack{reads, targets, thr});
    const auto d = decode_section(enc.section, 16, {});
    double largest = 0.0;
    std::vector<double> band_max(C, 0.0);
    size_t k = 0;
    for (int64_t t = 0; t < T; ++t) {
        for (size_t i = 0; i < d.frames[t].pos.size(); ++i, ++k) {
            // The sum is formed in float32 before the cast, so the reader's own rounding counts as
            // error. Just below 1024 floats are 6.1e-5 apart, which matters beside half a step of
            // 10 / 32767, about 1.5e-4.
            const double e = std::fabs(static_cast<double>(reads[k] + d.frames[t].val[i]) - targets[k]);
            largest = std::max(largest, e);
            band_max[static_cast<size_t>(idx[k] % C)] = std::max(band_max[static_cast<size_t>(idx[k] % C)], e);
        }
    }
    EXPECT_EQ(k, idx.size());
    // Compared exactly: the writer has to measure the error with the same arithmetic, not estimate
    // it.
    EXPECT_EQ(enc.largest_error, largest);
    EXPECT_EQ(enc.error_max, band_max);
    EXPECT_EQ(enc.n_beyond, 0u);
    EXPECT_LE(largest, 0.01);
    // Two bands need two bounds, so a list of one is refused.
    EXPECT_THROW(encode_residuals(idx, val, T, H, W, C, {}, 3, 6,
                                  ReadBack{reads, targets, std::vector<double>{0.01}}),
                 std::invalid_argument);
}

TEST(ResidualCodec, BandUnitsGiveWayWhereTheyCannotKeepTheBound) {
    // 5.4 units off: whole units read back 0.4 off, beyond a bound of 0.3; per-frame scales hold it
    const std::vector<double> bs = {1.0};
    const int64_t idx[] = {0, 1};
    const float val[] = {5.4f, 2.0f}, reads[] = {10.0f, 3.0f}, targets[] = {15.4f, 5.0f};
    const std::vector<double> thr = {0.3};
    // Without ReadBack there is no bound to test against, so 5.4 is rounded to 5 units and native
    // mode stays.
    const auto plain = encode_residuals(idx, val, 1, 1, 2, 1, bs, 3, 6);
    EXPECT_TRUE(plain.native);
    const auto enc = encode_residuals(idx, val, 1, 1, 2, 1, bs, 3, 6, ReadBack{reads, targets, thr});
    // 2.0 would be exact in band units, but the mode covers the whole section, so one outlier over
    // its bound moves both to frame scales.
    EXPECT_FALSE(enc.native);
    EXPECT_EQ(enc.n_beyond, 0u);
    const auto d = decode_section(enc.section, 16, {});
    EXPECT_LE(std::fabs(static_cast<double>(reads[0] + d.frames[0].val[0]) - targets[0]), 0.3);
    // within the bound in band units: they stay
    const float near[] = {5.1f, 2.0f}, near_targets[] = {15.1f, 5.0f};
    // 5.1 rounds to 5 units and reads back 0.1 off, within 0.3.
    EXPECT_TRUE(encode_residuals(idx, near, 1, 1, 2, 1, bs, 3, 6, ReadBack{reads, near_targets, thr}).native);
}

TEST(ResidualCodec, ReadBackCountsWhatABlendMayTakeBeyondTheBound) {
    // stored residuals of values near 300 read back exactly, yet a blend of 4 chunk models may
    // take them 1.8e-4 off, beyond a bound of 1e-4
    const float ulp = std::nextafter(300.0f, 400.0f) - 300.0f;
    // Floats from 256 to 512 are 2^-15 apart, so the residuals are about 6.1e-5 and 1.2e-4. With
    // the scale floor of 1e-6 they become codes 61 and 122, close enough for the float32 sum to
    // round to the target.
    const int64_t idx[] = {0, 1};
    const float val[] = {2 * ulp, 4 * ulp}, reads[] = {300.0f, 300.0f};
    const float targets[] = {300.0f + 2 * ulp, 300.0f + 4 * ulp};
    const std::vector<double> thr = {1e-4};
    // The margin is relative to the value: 10 * 2^-24 is about 6e-7, and times 300 about 1.8e-4.
    const double margin = 10.0 * std::ldexp(1.0, -24);
    const auto blended = encode_residuals(idx, val, 1, 1, 2, 1, {}, 3, 6, ReadBack{reads, targets, thr, margin});
    // The two counts are kept apart: the stored codes meet the bound, and the margin alone puts
    // both outliers over it.
    EXPECT_EQ(blended.n_beyond, 0u);
    EXPECT_EQ(blended.n_blend_beyond, 2u);
    const auto alone = encode_residuals(idx, val, 1, 1, 2, 1, {}, 3, 6, ReadBack{reads, targets, thr});
    EXPECT_EQ(alone.n_blend_beyond, 0u);
}

TEST(ResidualCodec, ReadBackTellsWhatNoCodeCanHold) {
    // a frame's largest residual of 1e5 makes its step 3.05: a residual of 1.0 reads back
    // at least 1 off, beyond a bound of 0.5
    const int64_t idx[] = {0, 1};
    const float val[] = {1e5f, 1.0f}, reads[] = {0.0f, 0.0f}, targets[] = {1e5f, 1.0f};
    const std::vector<double> thr = {0.5};
    // Code 0 is 1.0 off and code 1 is about 2.05 off, so even the nearest code misses. The section
    // is still written and the miss is counted in n_beyond, while 1e5 itself is code 32767 and
    // holds.
    const auto enc = encode_residuals(idx, val, 1, 1, 2, 1, {}, 3, 6, ReadBack{reads, targets, thr});
    EXPECT_EQ(enc.n_beyond, 1u);
    EXPECT_GT(enc.largest_error, 0.5);
}
