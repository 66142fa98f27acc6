/*
 * Checks xz compression through a reusable encoder and a one-shot call, and decompression into a
 * buffer of fixed size. The decoder must also read the older .lzma format, and must refuse damaged
 * input, output beyond its bound and headers asking for too much memory.
 */
#include "klvr/codec/xz_codec.h"

#include <gtest/gtest.h>

#include <lzma.h>

#include <vector>

using namespace klvr::codec;

namespace {

std::vector<uint8_t> ramp(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 13) ^ (i >> 3));
    return v;
}

// A legacy .lzma stream, as older writers made them.
std::vector<uint8_t> alone(const std::vector<uint8_t>& src) {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    lzma_stream strm = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_alone_encoder(&strm, &opt), LZMA_OK);
    // The spare 1024 bytes cover the header and data that does not shrink, since a single
    // lzma_code call has to finish the stream.
    std::vector<uint8_t> out(src.size() + 1024);
    strm.next_in = src.data();
    strm.avail_in = src.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    EXPECT_EQ(lzma_code(&strm, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(out.size() - strm.avail_out);
    lzma_end(&strm);
    return out;
}

std::vector<uint8_t> decode(const std::vector<uint8_t>& s, size_t max) {
    std::vector<uint8_t> out(max);
    // max is the output bound; the result is then cut to the size the decoder reports.
    out.resize(xz_decompress_into(s.data(), s.size(), out.data(), out.size()));
    return out;
}

}  // namespace

TEST(XzCodec, RoundTripsAndIsAnXzStreamWithCrc64) {
    XzEncoder enc(6);
    // The 7 after 200000 would expose state left in the encoder by a larger input.
    for (size_t n : {size_t{0}, size_t{1}, size_t{5000}, size_t{200000}, size_t{7}}) {
        const auto src = ramp(n);
        const auto stream = enc.compress(src.data(), src.size());
        ASSERT_GE(stream.size(), 12u);
        EXPECT_EQ(std::vector<uint8_t>(stream.begin(), stream.begin() + 6),
                  (std::vector<uint8_t>{0xfd, '7', 'z', 'X', 'Z', 0x00}));
        EXPECT_EQ(stream[7], LZMA_CHECK_CRC64);  // stream flags: check type
        EXPECT_EQ(stream, xz_compress(src.data(), src.size(), 6));  // reuse changes nothing
        EXPECT_EQ(decode(stream, n), src);
    }
    // liblzma presets run from 0 to 9.
    EXPECT_THROW(XzEncoder(10), XzError);
}

TEST(XzCodec, ReadsLegacyLzmaStreams) {
    const auto src = ramp(4000);
    EXPECT_EQ(decode(alone(src), src.size()), src);
}

TEST(XzCodec, OutputBoundAndDamageAreRefused) {
    const auto src = ramp(4000);
    const auto stream = xz_compress(src.data(), src.size(), 6);
    EXPECT_THROW(decode(stream, src.size() - 1), XzError);
    bool too_long = false;
    std::vector<uint8_t> out(100);
    // With the flag pointer passed, overflow is no error: the 100 bytes that fit are kept and the
    // flag is set. Without it, the same condition throws, as above.
    EXPECT_EQ(xz_decompress_into(stream.data(), stream.size(), out.data(), 100, &too_long), 100u);
    EXPECT_TRUE(too_long);
    EXPECT_EQ(decode(stream, src.size() + 10), src);  // a larger bound is fine

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    auto flipped = stream;
    flipped[flipped.size() / 2] ^= 0x40;
    auto trailing = stream;
    trailing.push_back(0);
    // The first 12 bytes are just the stream header, so "header only" is a valid start with
    // nothing after it.
    const Case cases[] = {
        {"empty", {}},
        {"junk", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"truncated", std::vector<uint8_t>(stream.begin(), stream.end() - 5)},
        {"header only", std::vector<uint8_t>(stream.begin(), stream.begin() + 12)},
        {"bit flip", flipped},
        {"trailing byte", trailing},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(decode(c.bytes, src.size()), XzError) << c.name;
    }
}

TEST(XzCodec, HugeDictionaryIsRefusedByTheMemoryLimit) {
    auto stream = alone(ramp(100));
    // The legacy header's dictionary size (bytes 1 to 4) claims 4 GiB - 1.
    for (int i = 1; i < 5; ++i) stream[i] = 0xff;
    // The bound of 100 bytes would suffice for the data; the claimed dictionary alone causes the
    // refusal.
    EXPECT_THROW(decode(stream, 100), XzError);
}
