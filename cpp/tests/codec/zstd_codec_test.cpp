/*
 * Exercises the compression wrapper by feeding it generated bytes and hand-made frames. The usual
 * path is to compress, read the content size out of the frame header under a caller's limit,
 * allocate that much, then decompress into it. Each step has its refusals, expected as ZstdError.
 * The one-shot compressor serves as the reference for the reusable context.
 */
#include "klvr/codec/zstd_codec.h"

#include <gtest/gtest.h>

#include <zstd.h>

#include <numeric>

using namespace klvr::codec;

namespace {
std::vector<uint8_t> ramp(size_t n) {
    std::vector<uint8_t> v(n);
    // The shift term stops the bytes from repeating every 256 positions, as i * 7 alone would. At
    // i = 32 the value is 224 ^ 1 = 225.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 7) ^ (i >> 5));
    return v;
}
}  // namespace

TEST(ZstdCodec, RoundTripRecordsContentSize) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{1000}, size_t{3} << 20}) {
        auto src = ramp(n);
        auto frame = zstd_compress(src.data(), src.size(), 3);
        ASSERT_EQ(zstd_frame_content_size(frame.data(), frame.size(), ~uint64_t{0}), n);
        std::vector<uint8_t> out(n);
        zstd_decompress_into(frame.data(), frame.size(), out.data(), out.size());
        EXPECT_EQ(out, src);
    }
}

TEST(ZstdCodec, RefusesBadFrames) {
    auto src = ramp(4096);
    auto frame = zstd_compress(src.data(), src.size(), 3);
    std::vector<uint8_t> out(src.size());
    // Size over the limit is refused before anything is allocated.
    EXPECT_THROW(zstd_frame_content_size(frame.data(), frame.size(), 100), ZstdError);
    // Empty and non-frame input.
    EXPECT_THROW(zstd_frame_content_size(frame.data(), 0, 1 << 20), ZstdError);
    const uint8_t junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_THROW(zstd_frame_content_size(junk, sizeof junk, 1 << 20), ZstdError);
    // Truncated frame.
    EXPECT_THROW(zstd_decompress_into(frame.data(), frame.size() - 3, out.data(), out.size()),
                 ZstdError);
    // Trailing bytes after the frame.
    auto padded = frame;
    // The output buffer still fits the whole content, so only the four extra bytes can cause the
    // refusal.
    padded.insert(padded.end(), 4, 0);
    EXPECT_THROW(zstd_decompress_into(padded.data(), padded.size(), out.data(), out.size()),
                 ZstdError);
    // Bad level.
    EXPECT_THROW(zstd_compress(src.data(), src.size(), 1000), ZstdError);
}

TEST(ZstdCodec, StreamedFrameWithoutSizeIsRefused) {
    auto src = ramp(1000);
    ZSTD_CCtx* c = ZSTD_createCCtx();
    std::vector<uint8_t> dst(ZSTD_compressBound(src.size()));
    ZSTD_outBuffer ob{dst.data(), dst.size(), 0};
    ZSTD_inBuffer ib{src.data(), src.size(), 0};
    // Must be set before compressing: ending the frame in the first call tells zstd the full input
    // size, which it would otherwise record in the header.
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    ZSTD_compressStream2(c, &ob, &ib, ZSTD_e_end);
    ZSTD_freeCCtx(c);
    EXPECT_THROW(zstd_frame_content_size(dst.data(), ob.pos, 1 << 20), ZstdError);
}

TEST(ZstdCodec, ReusedContextGivesTheOneShotFrames) {
    ZstdCompressor ctx(3);
    // 5000 comes back after an empty and a larger input, so state left over from earlier frames
    // would show as a difference.
    for (size_t n : {size_t{5000}, size_t{0}, size_t{70000}, size_t{5000}}) {
        auto src = ramp(n);
        EXPECT_EQ(ctx.compress(src.data(), src.size()), zstd_compress(src.data(), src.size(), 3));
    }
    EXPECT_THROW(ZstdCompressor(1000), ZstdError);
}

TEST(ZstdCodec, BoundedDecompressIntoOwnedBuffer) {
    auto src = ramp(3000);
    auto frame = zstd_compress(src.data(), src.size(), 3);
    EXPECT_EQ(zstd_decompress(frame.data(), frame.size(), 3000), src);
    // The limit is inclusive: 3000 passes above, and one byte less is refused.
    EXPECT_THROW(zstd_decompress(frame.data(), frame.size(), 2999), ZstdError);
}

TEST(ZstdCodec, ClaimsNoBlockCouldHoldAreRefused) {
    // Zeros compress as RLE blocks, the densest a frame can be, and stay within the bound.
    const std::vector<uint8_t> zeros(1 << 22, 0);
    auto frame = zstd_compress(zeros.data(), zeros.size(), 3);
    EXPECT_LE(zeros.size(), frame.size() * kZstdMaxExpansion);
    EXPECT_EQ(zstd_frame_content_size(frame.data(), frame.size(), ~uint64_t{0}), zeros.size());
    // A 13-byte header that claims 2^40 bytes.
    std::vector<uint8_t> forged = {0x28, 0xb5, 0x2f, 0xfd, 0xe0};
    // The size field is little-endian, so a 1 in byte 5 is worth 256^5 = 2^40. The limit passed
    // below is the largest uint64_t and cannot be what refuses it.
    for (int i = 0; i < 8; ++i) forged.push_back(i == 5 ? 1 : 0);
    EXPECT_THROW(zstd_frame_content_size(forged.data(), forged.size(), ~uint64_t{0}), ZstdError);
}
