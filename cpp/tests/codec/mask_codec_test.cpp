/*
 * The tests turn per-pixel validity flags into a mask payload and read it back by several paths:
 * an index of the records, the decoding of one frame, the decoding of all frames into one buffer,
 * and the sampling of packed bits. Flags given to the encoder are 1 for valid, while stored bits
 * are 1 for NoData, so expected values are the inverse of the input. A payload is a 13-byte header
 * (type, then frame count, height and width as int32), followed by one record per stored frame: a
 * 4-byte length and a zstd frame. The readers take their offsets from index_mask, so it runs first
 * wherever a payload is decoded.
 */
#include "klvr/codec/mask_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "klvr/codec/zstd_codec.h"

using namespace klvr::codec;

namespace {

// Decodes every stored frame of a payload to 0/1 NoData flags, through the public path.
std::vector<std::vector<uint8_t>> frames_of(const std::vector<uint8_t>& payload) {
    // The refs found here drive the loop, so the result has one entry per stored frame: n for a
    // dynamic payload, one for a static one.
    const MaskIndex idx = index_mask(payload.data(), payload.size());
    std::vector<std::vector<uint8_t>> out;
    // Both factors are widened before the product, so the multiplication is not done in 32 bits.
    const uint64_t n_pix = uint64_t(idx.height) * uint64_t(idx.width);
    for (const auto& ref : idx.refs) {
        // The byte count comes from the frame itself and not from the shape, since a frame may
        // hold fewer bytes than its pixels need.
        const uint64_t size =
            mask_frame_content_size(payload.data(), payload.size(), ref, idx.height, idx.width);
        std::vector<uint8_t> packed(size);
        decode_mask_frame(payload.data(), payload.size(), ref, packed.data(), packed.size());
        std::vector<uint8_t> bits(n_pix);
        // n_pix has to be passed apart from the byte count: 25 pixels take 4 bytes, and the last 7
        // bits are padding.
        unpack_mask(packed.data(), packed.size(), n_pix, bits.data());
        out.push_back(bits);
    }
    return out;
}

// A fixed seed makes the flags repeat from run to run, so a failure can be reproduced.
std::vector<uint8_t> random_flags(size_t n, double p_valid, unsigned seed) {
    std::mt19937 rng(seed);
    std::bernoulli_distribution d(p_valid);
    std::vector<uint8_t> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

// The header fields start at bytes 1, 5 and 9, which are not aligned for an int32, hence the
// memcpy instead of a pointer cast.
int32_t i32_at(const std::vector<uint8_t>& b, size_t at) {
    int32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

}  // namespace

TEST(MaskCodec, DynamicAndStaticRoundTrip) {
    struct Case {
        int64_t n, h, w;
    };
    // The shapes cover different ends of the last byte: 25 pixels leave 7 bits of padding, 1 pixel
    // leaves 7, 91 pixels (7 x 13) leave 5, and 4096 pixels fill 512 bytes exactly.
    for (const Case c : {Case{3, 5, 5}, Case{2, 1, 1}, Case{4, 7, 13}, Case{1, 64, 64}}) {
        const auto valid = random_flags(size_t(c.n * c.h * c.w), 0.7, unsigned(c.h * c.w));
        // After the shape come the block height and width (1 x 1, so one flag per pixel), the
        // switch for the static form and the zstd level.
        const auto dyn = encode_mask(valid, c.n, c.h, c.w, 1, 1, false, 3);
        EXPECT_EQ(dyn[0], 1);
        EXPECT_EQ(i32_at(dyn, 1), c.n);
        EXPECT_EQ(i32_at(dyn, 5), c.h);
        EXPECT_EQ(i32_at(dyn, 9), c.w);
        const auto frames = frames_of(dyn);
        ASSERT_EQ(frames.size(), size_t(c.n));
        for (int64_t t = 0; t < c.n; ++t) {
            for (int64_t p = 0; p < c.h * c.w; ++p) {
                ASSERT_EQ(frames[t][p], valid[t * c.h * c.w + p] ? 0 : 1) << t << " " << p;
            }
        }
        const auto stat = encode_mask(valid, c.n, c.h, c.w, 1, 1, true, 3);
        EXPECT_EQ(stat[0], 0);
        // The static form writes a frame count of 1, whatever number of frames went in.
        EXPECT_EQ(i32_at(stat, 1), 1);
        const auto one = frames_of(stat);
        ASSERT_EQ(one.size(), 1u);
        for (int64_t p = 0; p < c.h * c.w; ++p) {
            bool all_nodata = true;
            // A static pixel is NoData only if no frame has it valid: flags 0, 1, 0 over three
            // frames give 0, and flags 0, 0, 0 give 1.
            for (int64_t t = 0; t < c.n; ++t) all_nodata &= !valid[t * c.h * c.w + p];
            ASSERT_EQ(one[0][p], all_nodata ? 1 : 0) << p;
        }
    }
}

// Pins the stored bytes themselves. A round trip alone could not do that, because a packer and an
// unpacker that share the same wrong bit order would still agree.
TEST(MaskCodec, BitOrderAndPaddingOfAFrame) {
    // 5 x 5: four bytes, pixel (0, 0) the top bit of byte 0, pixel (4, 4) the top bit of byte 3.
    std::vector<uint8_t> valid(25, 1);
    // Pixel p sits in byte p / 8 at bit 7 - p % 8, so pixel 0 gives 0x80 in byte 0 and pixel 24
    // gives 0x80 in byte 3.
    valid[0] = 0;
    valid[24] = 0;
    valid[9] = 0;  // flat 9: bit 6 of byte 1
    const auto payload = encode_mask(valid, 1, 5, 5, 1, 1, false, 3);
    const MaskIndex idx = index_mask(payload.data(), payload.size());
    ASSERT_EQ(idx.refs.size(), 1u);
    // The first frame starts after the 13 header bytes and its own 4-byte length field.
    EXPECT_EQ(idx.refs[0].offset, 17u);
    // The frame is decompressed directly, so neither decode_mask_frame nor unpack_mask takes part
    // in the check.
    const auto packed = zstd_decompress(payload.data() + 17, idx.refs[0].length, 4);
    EXPECT_EQ(packed, (std::vector<uint8_t>{0x80, 0x40, 0x00, 0x80}));
    // A frame with no NoData is still written: all zero bits.
    const auto clean = encode_mask(std::vector<uint8_t>(25, 1), 1, 5, 5, 1, 1, true, 3);
    EXPECT_EQ(frames_of(clean)[0], std::vector<uint8_t>(25, 0));
}

TEST(MaskCodec, BlockFlagsExpandToTheirPixels) {
    // 2 x 2 blocks over 5 x 5 pixels: a 3 x 3 block grid; row 4 and column 4 take block row 2
    // and block column 2. Only block (2, 1) and block (0, 2) are NoData.
    std::vector<uint8_t> valid(9, 1);
    // The flags are indexed on the block grid, which is 3 wide: block (2, 1) is flag 7 and block
    // (0, 2) is flag 2.
    valid[2 * 3 + 1] = 0;
    valid[0 * 3 + 2] = 0;
    const auto payload = encode_mask(valid, 1, 5, 5, 2, 2, false, 3);
    // The header holds the shape in pixels, not in blocks, so a reader needs no knowledge of the
    // block size.
    EXPECT_EQ(i32_at(payload, 5), 5);
    EXPECT_EQ(i32_at(payload, 9), 5);
    const auto f = frames_of(payload)[0];
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 5; ++x) {
            // Four pixels come out as NoData: (4, 2) and (4, 3) from block (2, 1), and (0, 4) and
            // (1, 4) from block (0, 2). The blocks at the edge are cut to the frame.
            const bool nodata = (y / 2 == 2 && x / 2 == 1) || (y / 2 == 0 && x / 2 == 2);
            EXPECT_EQ(f[y * 5 + x], nodata ? 1 : 0) << y << "," << x;
        }
    }
}

TEST(MaskCodec, WrongFlagCountOrSizesAreRefused) {
    // 24 flags fit 4 x 6 pixels, but neither the 25 pixels of 5 x 5 nor its 9 blocks of 2 x 2.
    const std::vector<uint8_t> v(24, 1);
    EXPECT_THROW(encode_mask(v, 1, 5, 5, 1, 1, false, 3), std::invalid_argument);
    EXPECT_THROW(encode_mask(v, 1, 5, 5, 2, 2, false, 3), std::invalid_argument);
    // Here the count fits the pixels, so the refusal is due to the block height of 0; in the next
    // call it is the negative frame count.
    EXPECT_THROW(encode_mask(v, 1, 4, 6, 0, 1, false, 3), std::invalid_argument);
    EXPECT_THROW(encode_mask(v, -1, 4, 6, 1, 1, false, 3), std::invalid_argument);
    // A level that is out of range surfaces as a ZstdError, not as the invalid_argument of the
    // shape checks.
    EXPECT_THROW(encode_mask(v, 1, 4, 6, 1, 1, false, 100), ZstdError);
    // The same flags pass with a matching shape, which shows that each refusal above came from the
    // argument that was changed.
    EXPECT_NO_THROW(encode_mask(v, 1, 4, 6, 1, 1, false, 3));
    // No frame at all: a header only.
    EXPECT_EQ(encode_mask({}, 0, 4, 6, 1, 1, false, 3).size(), kMaskHeaderBytes);
}

TEST(MaskCodec, IndexStopsAtTheLastCompleteLengthField) {
    const auto valid = random_flags(3 * 16, 0.5, 7);
    const auto payload = encode_mask(valid, 3, 4, 4, 1, 1, false, 3);
    const auto full = index_mask(payload.data(), payload.size());
    ASSERT_EQ(full.refs.size(), 3u);
    // Cut inside the third record's length field: two entries.
    const size_t third = full.refs[2].offset - 4;
    // Two of the four length bytes remain, so the third record cannot be measured and is left out
    // without an error.
    EXPECT_EQ(index_mask(payload.data(), third + 2).refs.size(), 2u);
    // Cut inside the third frame's bytes: three entries, the last reaching past the end.
    EXPECT_EQ(index_mask(payload.data(), third + 6).refs.size(), 3u);
    // The header ends with the width in bytes 9 to 12, so 12 bytes are one too few. Unlike a cut
    // among the records, this is an error.
    EXPECT_THROW(index_mask(payload.data(), 12), std::invalid_argument);

    struct Case {
        uint8_t type;
        int32_t frames;
        size_t refs;
    };
    // Type 0 yields one ref even when the header claims 5 frames, and type 7 is indexed like type
    // 1. A count of zero or less yields none, and a huge count stops at the three records that are
    // there.
    for (const Case c : {Case{0, 5, 1}, Case{1, 0, 0}, Case{7, 3, 3}, Case{1, -4, 0},
                         Case{1, 0x7fffffff, 3}}) {
        auto p = payload;
        p[0] = c.type;
        std::memcpy(p.data() + 1, &c.frames, 4);
        const auto idx = index_mask(p.data(), p.size());
        // Type and frame count are reported as the header has them, even where they disagree with
        // the refs. Code that loops over frames must therefore go by refs.size().
        EXPECT_EQ(idx.type, c.type);
        EXPECT_EQ(idx.frames, c.frames);
        EXPECT_EQ(idx.refs.size(), c.refs) << int(c.type) << " " << c.frames;
    }
}

TEST(MaskCodec, FrameDecodingIsBoundedByTheFrameSize) {
    // 30 pixels pack into 4 bytes. The shape 5 x 4 below allows only 3 bytes, while 6 x 6 allows
    // 5.
    const auto payload = encode_mask(random_flags(2 * 30, 0.5, 3), 2, 5, 6, 1, 1, false, 3);
    const auto idx = index_mask(payload.data(), payload.size());
    // The frame holds 4 bytes: a smaller declared shape refuses it, a larger one takes it.
    EXPECT_THROW(mask_frame_content_size(payload.data(), payload.size(), idx.refs[0], 5, 4),
                 ZstdError);
    // The result is the size the frame really has, 4, and not the 5 bytes that the larger shape
    // would allow.
    EXPECT_EQ(mask_frame_content_size(payload.data(), payload.size(), idx.refs[0], 6, 6), 4u);
    // An offset past the end of the payload is refused as out_of_range, apart from the shape
    // errors that follow.
    EXPECT_THROW(mask_frame_content_size(payload.data(), payload.size(),
                                         {payload.size() + 1, 4}, 5, 6),
                 std::out_of_range);
    EXPECT_THROW(mask_frame_content_size(payload.data(), payload.size(), idx.refs[0], -1, 6),
                 std::invalid_argument);
    // The product would be 2^80 pixels, which no 64-bit integer holds, so the shape itself has to
    // be refused.
    EXPECT_THROW(mask_frame_content_size(payload.data(), payload.size(), idx.refs[0],
                                         int64_t{1} << 40, int64_t{1} << 40),
                 std::invalid_argument);
    // A length reaching past the end takes only the bytes there: the frame is then cut short.
    MaskFrameRef cut = idx.refs[1];
    // This is the last record, so the longer length points past the payload and not into another
    // frame.
    cut.length += 1000;
    // With the whole payload present, limiting the length to its end leaves the frame complete.
    EXPECT_NO_THROW(mask_frame_content_size(payload.data(), payload.size(), cut, 5, 6));
    std::vector<uint8_t> out(4);
    // Dropping the last two payload bytes now really takes them from the frame, and decoding
    // fails.
    EXPECT_THROW(decode_mask_frame(payload.data(), payload.size() - 2, cut, out.data(), 4),
                 ZstdError);
}

TEST(MaskCodec, PackedFramesFillTheirSlotsExactly) {
    const auto valid = random_flags(3 * 21, 0.4, 11);
    const auto payload = encode_mask(valid, 3, 3, 7, 1, 1, false, 3);
    const auto idx = index_mask(payload.data(), payload.size());
    const uint64_t bpf = mask_frame_bytes(3, 7);
    ASSERT_EQ(bpf, 3u);
    // The filler 0xee would show up in the comparison if a slot were left partly unwritten.
    std::vector<uint8_t> all(3 * bpf, 0xee);
    // Frames land back to back in the order of the refs, so frame t starts at t * bpf, here at
    // bytes 0, 3 and 6.
    decode_mask_frames(payload.data(), payload.size(), idx.refs, 3, 7, all.data());
    for (size_t t = 0; t < 3; ++t) {
        const auto one = zstd_decompress(payload.data() + idx.refs[t].offset, idx.refs[t].length, 3);
        EXPECT_EQ(std::vector<uint8_t>(all.begin() + t * bpf, all.begin() + (t + 1) * bpf), one);
    }
    // A frame shorter than its slot (written by hand) is refused before anything is decoded.
    const uint8_t one_byte[] = {0xff};
    const auto short_frame = zstd_compress(one_byte, 1, 3);
    // Only the type is set in this header; count and shape stay zero. That is enough, because the
    // calls below get the ref and the shape as arguments and do not index the section.
    std::vector<uint8_t> section(13, 0);
    section[0] = 1;
    const uint32_t len = uint32_t(short_frame.size());
    section.resize(17);
    std::memcpy(section.data() + 13, &len, 4);
    section.insert(section.end(), short_frame.begin(), short_frame.end());
    std::vector<uint8_t> slot(bpf, 0xee);
    const MaskFrameRef ref{17, len};
    EXPECT_THROW(decode_mask_frames(section.data(), section.size(), {&ref, 1}, 3, 7, slot.data()),
                 std::invalid_argument);
    // The filler is still intact, so the size check came before any write to the slot.
    EXPECT_EQ(slot, std::vector<uint8_t>(bpf, 0xee));
    // The single-frame path takes it as it is: its missing bits read as 0.
    EXPECT_EQ(mask_frame_content_size(section.data(), section.size(), ref, 3, 7), 1u);
    // Damage in any frame fails the whole pass.
    auto broken = payload;
    // The damaged frame is the last of the three, so two intact frames before it do not hide the
    // error.
    broken[idx.refs[2].offset + 5] ^= 0xff;
    EXPECT_THROW(decode_mask_frames(broken.data(), broken.size(), idx.refs, 3, 7, all.data()),
                 ZstdError);
}

TEST(MaskCodec, AnyAndUnpackIgnoreBitsPastTheFrame) {
    // Pixel 24 is the top bit of byte 3, which is clear; the seven set bits belong to pixels 25 to
    // 31. With 26 pixels, pixel 25 counts and mask_any turns true.
    const uint8_t packed[] = {0x00, 0x00, 0x00, 0x7f};  // 25 pixels: only padding bits set
    EXPECT_FALSE(mask_any(packed, 4, 25));
    EXPECT_TRUE(mask_any(packed, 4, 26));
    std::vector<uint8_t> bits(25, 9);
    unpack_mask(packed, 4, 25, bits.data());
    EXPECT_EQ(bits, std::vector<uint8_t>(25, 0));
    // A short frame: the missing bits are 0.
    const uint8_t one[] = {0xa5};
    std::vector<uint8_t> more(12, 9);
    unpack_mask(one, 1, 12, more.data());
    // 0xa5 is 10100101 from the top bit down, which gives pixels 0 to 7; pixels 8 to 11 have no
    // byte and are written as 0, not left at 9.
    EXPECT_EQ(more, (std::vector<uint8_t>{1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0}));
    EXPECT_FALSE(mask_any(one, 0, 8));
}

TEST(MaskCodec, SamplingClampsToTheFrameEdge) {
    // 4 x 10 frame, NoData at (0, 9), (3, 9), (2, 1) and (0, 0).
    const int64_t H = 4, W = 10;
    std::vector<uint8_t> valid(40, 1);
    // With 10 columns these flat ids are row * 10 + column, so 21 is pixel (2, 1).
    for (int p : {9, 39, 21, 0}) valid[p] = 0;
    const auto payload = encode_mask(valid, 1, H, W, 1, 1, false, 3);
    const auto idx = index_mask(payload.data(), payload.size());
    const auto packed = zstd_decompress(payload.data() + idx.refs[0].offset, idx.refs[0].length, 5);

    // The rows clamp to 0, 3, 2, 0 and the columns to 9, 1.
    const std::vector<int64_t> rows = {-5, H + 10, 2, 0}, cols = {W + 3, 1};
    std::vector<uint8_t> grid(8, 9);
    sample_mask_grid(packed.data(), packed.size(), H, W, rows, cols, grid.data());
    // One output row per sampled row: row 0 gives 1, 0, row 3 gives 1, 0, row 2 gives 0, 1, and
    // row 0 again 1, 0. Rows may repeat and need no order.
    EXPECT_EQ(grid, (std::vector<uint8_t>{1, 0, 1, 0, 0, 1, 1, 0}));

    // Here rows and columns are paired: (0, 9), (2, 1), (0, 0), (3, 9) and (1, 1) after clamping,
    // of which only the last is valid.
    const std::vector<int64_t> pr = {-5, 2, 0, 3, 1}, pc = {W + 10, 1, -1, 100, 1};
    std::vector<uint8_t> pts(5, 9);
    sample_mask_points(packed.data(), packed.size(), H, W, pr, pc, pts.data());
    EXPECT_EQ(pts, (std::vector<uint8_t>{1, 1, 1, 1, 0}));

    // A packed frame shorter than a point needs, a frame without pixels, unequal lengths.
    EXPECT_THROW(sample_mask_points(packed.data(), 2, H, W, pr, pc, pts.data()),
                 std::out_of_range);
    EXPECT_THROW(sample_mask_grid(packed.data(), 2, H, W, rows, cols, grid.data()),
                 std::out_of_range);
    // A frame of height 0 has no edge to clamp to, so any point in it is an error.
    EXPECT_THROW(sample_mask_points(packed.data(), packed.size(), 0, W, pr, pc, pts.data()),
                 std::out_of_range);
    EXPECT_THROW(sample_mask_points(packed.data(), packed.size(), H, W, pr, cols, pts.data()),
                 std::invalid_argument);
    // Nothing to sample: no error even without pixels.
    sample_mask_grid(packed.data(), packed.size(), 0, 0, {}, cols, grid.data());
}

TEST(MaskCodec, SeriesReadOneBitPerFrame) {
    // W = 10: pixel (1, 0) is id 10, bit 5 of byte 1; frames are 5 bytes (40 pixels).
    const int64_t T = 6, H = 4, W = 10;
    const auto valid = random_flags(size_t(T * H * W), 0.5, 5);
    const auto payload = encode_mask(valid, T, H, W, 1, 1, false, 3);
    const auto idx = index_mask(payload.data(), payload.size());
    const uint64_t bpf = mask_frame_bytes(H, W);
    // mask_series expects this layout: T packed frames back to back, each bpf bytes long.
    std::vector<uint8_t> all(T * bpf);
    decode_mask_frames(payload.data(), payload.size(), idx.refs, H, W, all.data());
    // Pixel (1, 0) is asked for twice, so repeated pixels must each get a series of their own.
    const std::vector<int64_t> rows = {1, 0, 3, 1}, cols = {0, 7, 9, 0};
    std::vector<uint8_t> out(rows.size() * T);
    mask_series(all.data(), all.size(), H, W, T, rows, cols, out.data());
    for (size_t i = 0; i < rows.size(); ++i) {
        for (int64_t t = 0; t < T; ++t) {
            // The output is ordered by pixel, then by frame: the series of pixel i occupies T
            // entries from i * T.
            EXPECT_EQ(out[i * T + t], valid[t * H * W + rows[i] * W + cols[i]] ? 0 : 1);
        }
    }
    // One byte less and the last frame is incomplete, which is refused even though no requested
    // pixel need lie in that byte.
    EXPECT_THROW(mask_series(all.data(), all.size() - 1, H, W, T, rows, cols, out.data()),
                 std::out_of_range);
    const std::vector<int64_t> zero = {0}, two = {0, 1};
    // One step past each of the four edges. A series throws here, where sampling would clamp.
    for (const auto& [r, c] : {std::pair<int64_t, int64_t>{4, 0}, {-1, 0}, {0, 10}, {0, -1}}) {
        const std::vector<int64_t> rr = {r}, cc = {c};
        EXPECT_THROW(mask_series(all.data(), all.size(), H, W, T, rr, cc, out.data()),
                     std::out_of_range);
    }
    EXPECT_THROW(mask_series(all.data(), all.size(), H, W, T, two, zero, out.data()),
                 std::invalid_argument);
}

TEST(MaskCodec, LargeFramePacksInParallelLikeSerially) {
    // Wide enough for several parallel byte ranges, with rows that do not end on a byte.
    const int64_t H = 301, W = 1003;
    // 1003 is 125 * 8 + 3, so row 1 begins at the fourth bit of byte 125. Packing must run over
    // flat pixel ids and cannot start a new byte per row.
    const auto valid = random_flags(size_t(2 * H * W), 0.9, 13);
    for (bool stat : {false, true}) {
        const auto payload = encode_mask(valid, 2, H, W, 1, 1, stat, 3);
        const auto frames = frames_of(payload);
        for (size_t f = 0; f < frames.size(); ++f) {
            for (int64_t p = 0; p < H * W; ++p) {
                // The expected value is worked out pixel by pixel from the flags. The static
                // payload has a single frame, so f is 0 there and both input frames are combined.
                const bool nodata = stat ? !valid[p] && !valid[H * W + p] : !valid[f * H * W + p];
                ASSERT_EQ(frames[f][p], nodata ? 1 : 0) << f << " " << p;
            }
        }
    }
}
