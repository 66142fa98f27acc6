/*
 * Stores validity flags as zstd-compressed bit frames and reads them back whole, by grid, by point
 * or as series over time. A payload is a 13-byte header followed by records, each a 4-byte length
 * and one compressed frame. The input flags are non-zero for valid, but a set bit means NoData:
 * pack_frame turns the sense over, and the readers return 1 for NoData. index_mask finds the
 * records, the decode functions undo the compression, and the remaining readers work on the packed
 * bits. Pixels run on from row to row without padding, so only a frame's last byte can have spare
 * bits.
 */
#include "klvr/codec/mask_codec.h"

#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "klvr/codec/zstd_codec.h"
#include "klvr/util/parallel.h"
#include "codec_internal.h"

namespace klvr::codec {
namespace {

using detail::kElementGrain;
using detail::read_le;

// Keeps the pixel count within int64_t, with room for the 7 added when bits are rounded up to
// bytes.
constexpr int64_t kMaxPixels = int64_t{1} << 62;

// The header stores the frame count and both sizes as int32_t.
void check_i32(int64_t v, const char* what) {
    if (v < 0 || v > std::numeric_limits<int32_t>::max()) {
        throw std::invalid_argument(std::string("mask ") + what + " " + std::to_string(v) +
                                    " outside [0, 2147483647]");
    }
}

// Packs one frame of flags laid out on a (hb x wb) block grid into MSB-first NoData bits.
void pack_frame(const uint8_t* flags, int64_t height, int64_t width, int64_t block_h,
                int64_t block_w, int64_t wb, uint8_t* out) {
    const uint64_t n = static_cast<uint64_t>(height) * static_cast<uint64_t>(width);
    if (n == 0) return;
    // Ten pixels take 2 bytes, and the 6 spare low bits of the last one stay 0.
    const uint64_t n_bytes = (n + 7) / 8;
    const bool unblocked = block_h == 1 && block_w == 1;
    // Ranges are cut at whole bytes, so no two of them write the same byte. Each works out its own
    // starting row and column from its first pixel; width cannot be 0 here because n is not.
    util::for_range(n_bytes, uint64_t{1} << 14, [&](uint64_t b0, uint64_t b1) {
        uint64_t p = b0 * 8;
        auto y = static_cast<int64_t>(p / static_cast<uint64_t>(width));
        auto x = static_cast<int64_t>(p % static_cast<uint64_t>(width));
        for (uint64_t b = b0; b < b1; ++b) {
            uint8_t byte = 0;
            for (int j = 0; j < 8 && p < n; ++j, ++p) {
                // Every pixel of a block shares one flag. With 4 x 4 blocks and wb 3, pixel (5, 9)
                // reads flag 1 * 3 + 2 = 5.
                const uint8_t flag = unblocked ? flags[p] : flags[(y / block_h) * wb + x / block_w];
                byte |= static_cast<uint8_t>((flag == 0) << (7 - j));
                // A byte can span two rows: at width 10, byte 1 holds the last 2 pixels of row 0
                // and the first 6 of row 1.
                if (++x == width) {
                    x = 0;
                    ++y;
                }
            }
            out[b] = byte;
        }
    });
}

// Cuts the length to the bytes that are there, so a truncated record yields a shorter input
// instead of a read past the section. An offset equal to n passes and gives an empty frame.
const uint8_t* frame_bytes(const uint8_t* section, size_t n, MaskFrameRef ref, size_t* len) {
    if (ref.offset > n) {
        throw std::out_of_range("mask frame at byte " + std::to_string(ref.offset) +
                                " lies past the end of a " + std::to_string(n) + "-byte payload");
    }
    *len = static_cast<size_t>(std::min<uint64_t>(ref.length, n - ref.offset));
    return section + ref.offset;
}

// Eight 0/1 bytes per packed byte, most significant bit first.
const std::array<uint64_t, 256>& unpack_table() {
    // Built once, on first use; the language makes the initialisation of a static local wait for
    // other threads.
    static const std::array<uint64_t, 256> table = [] {
        std::array<uint64_t, 256> t{};
        for (unsigned v = 0; v < 256; ++v) {
            uint8_t bytes[8];
            for (int j = 0; j < 8; ++j) bytes[j] = (v >> (7 - j)) & 1u;
            // Copying bytes instead of shifting a 64-bit value fixes their order in memory on any
            // machine. The byte 0xA0 unpacks to 1, 0, 1, 0, 0, 0, 0, 0.
            std::memcpy(&t[v], bytes, 8);
        }
        return t;
    }();
    return table;
}

// Pixel 10 is in byte 1 at shift 5. The caller must have checked that the byte exists.
inline uint8_t bit_at(const uint8_t* packed, uint64_t p) {
    return (packed[p >> 3] >> (7 - (p & 7))) & 1u;
}

// hi is the largest allowed value, not one past it.
int64_t clamp(int64_t v, int64_t hi) { return v < 0 ? 0 : (v > hi ? hi : v); }

// Has to run before clamp, which would turn every index into -1 or 0 for an empty side instead of
// a real pixel.
void check_frame_has_pixels(int64_t height, int64_t width) {
    if (height <= 0 || width <= 0) {
        throw std::out_of_range("mask frame of " + std::to_string(height) + " x " +
                                std::to_string(width) + " pixels has no pixel to sample");
    }
}

// Callers pass the row and column as they were asked for, before clamping, along with the byte
// that the clamped pixel falls in.
[[noreturn]] void past_frame(int64_t row, int64_t col, uint64_t byte, size_t len) {
    throw std::out_of_range("mask pixel (" + std::to_string(row) + ", " + std::to_string(col) +
                            ") lies in byte " + std::to_string(byte) + " of a " +
                            std::to_string(len) + "-byte packed frame");
}

}  // namespace

// A frame of 3 x 5 pixels takes 2 bytes. The division finds an oversized product without computing
// it. The samplers call this for that check alone and drop the result.
uint64_t mask_frame_bytes(int64_t height, int64_t width) {
    if (height < 0 || width < 0) {
        throw std::invalid_argument("mask frame size " + std::to_string(height) + " x " +
                                    std::to_string(width) + " is negative");
    }
    if (height != 0 && width > kMaxPixels / height) {
        throw std::invalid_argument("mask frame size " + std::to_string(height) + " x " +
                                    std::to_string(width) + " is too large");
    }
    return (static_cast<uint64_t>(height) * static_cast<uint64_t>(width) + 7) / 8;
}

// valid holds one flag per block, frame after frame, not one per pixel. With static_mask all
// frames are merged into a single stored one.
std::vector<uint8_t> encode_mask(std::span<const uint8_t> valid, int64_t n_frames, int64_t height,
                                 int64_t width, int64_t block_h, int64_t block_w, bool static_mask,
                                 int level) {
    check_i32(n_frames, "frame count");
    check_i32(height, "height");
    check_i32(width, "width");
    if (block_h < 1 || block_w < 1) {
        throw std::invalid_argument("mask block size " + std::to_string(block_h) + " x " +
                                    std::to_string(block_w) + " must be at least 1 x 1");
    }
    const uint64_t bpf = mask_frame_bytes(height, width);
    // Blocks that reach past the edge still have a flag, so both counts are rounded up.
    const int64_t hb = (height + block_h - 1) / block_h;
    const int64_t wb = (width + block_w - 1) / block_w;
    const auto per_frame = static_cast<uint64_t>(hb) * static_cast<uint64_t>(wb);
    const uint64_t expected = per_frame * static_cast<uint64_t>(n_frames);
    // Dividing back shows whether the product wrapped around.
    if (n_frames != 0 && expected / static_cast<uint64_t>(n_frames) != per_frame) {
        throw std::invalid_argument("mask of " + std::to_string(n_frames) + " frames is too large");
    }
    if (valid.size() != expected) {
        throw std::invalid_argument(
            "mask flags: expected " + std::to_string(n_frames) + " x " + std::to_string(hb) +
            " x " + std::to_string(wb) + " = " + std::to_string(expected) + " flags, got " +
            std::to_string(valid.size()));
    }
    ZstdCompressor{level};  // refuses a bad level before any work, also with no frame

    // A static frame is NoData only where no frame is valid.
    std::vector<uint8_t> any_valid;
    const uint8_t* flags = valid.data();
    int64_t n_stored = n_frames;
    if (static_mask) {
        any_valid.assign(per_frame, 0);
        // Split by flag position rather than by frame, so each range owns its part of any_valid
        // and needs no lock. Flags of 0, 1, 0 over three frames merge to valid.
        util::for_range(per_frame, uint64_t{1} << 14, [&](uint64_t b, uint64_t e) {
            for (int64_t t = 0; t < n_frames; ++t) {
                const uint8_t* f = flags + static_cast<uint64_t>(t) * per_frame;
                for (uint64_t p = b; p < e; ++p) any_valid[p] |= static_cast<uint8_t>(f[p] != 0);
            }
        });
        flags = any_valid.data();
        // One frame is stored even when n_frames is 0; any_valid is then all 0, which packs as
        // NoData everywhere.
        n_stored = 1;
    }

    std::vector<std::vector<uint8_t>> blobs(static_cast<size_t>(n_stored));
    // Each thread makes one compressor on first use and keeps it for its later frames, so none is
    // shared between threads.
    util::PerThread<std::unique_ptr<ZstdCompressor>> contexts;
    util::for_each(n_stored, [&](int64_t f) {
        auto& ctx = contexts.local();
        if (!ctx) ctx = std::make_unique<ZstdCompressor>(level);
        std::vector<uint8_t> packed(bpf);
        pack_frame(flags + static_cast<uint64_t>(f) * per_frame, height, width, block_h, block_w,
                   wb, packed.data());
        // Each result goes to the slot of its frame, so the payload keeps frame order whichever
        // thread finishes first.
        blobs[static_cast<size_t>(f)] = ctx->compress(packed.data(), packed.size());
    });

    size_t total = kMaskHeaderBytes;
    for (const auto& b : blobs) {
        // The record's length field has 32 bits, so a larger size could not be written.
        if (b.size() > std::numeric_limits<uint32_t>::max()) {
            throw std::invalid_argument("mask frame compresses to more than 4 GiB");
        }
        total += 4 + b.size();
    }
    std::vector<uint8_t> out(total);
    // Byte 0 tells a static mask (0) from one with a record per frame (1). The frame count follows
    // at byte 1, the height at 5 and the width at 9, the places index_mask reads.
    out[0] = static_mask ? 0 : 1;
    const int32_t dims[3] = {static_cast<int32_t>(n_stored), static_cast<int32_t>(height),
                             static_cast<int32_t>(width)};
    std::memcpy(out.data() + 1, dims, sizeof dims);
    size_t pos = kMaskHeaderBytes;
    for (const auto& b : blobs) {
        const auto len = static_cast<uint32_t>(b.size());
        std::memcpy(out.data() + pos, &len, 4);
        std::memcpy(out.data() + pos + 4, b.data(), b.size());
        pos += 4 + b.size();
    }
    return out;
}

// Only locates records. The sizes in the header are returned unchecked, and a payload that ends
// early gives fewer refs than frames instead of an error, so callers must compare the counts.
MaskIndex index_mask(const uint8_t* section, size_t n) {
    if (n < kMaskHeaderBytes) {
        throw std::invalid_argument("mask payload holds " + std::to_string(n) +
                                    " bytes, fewer than its 13-byte header");
    }
    MaskIndex idx{section[0], read_le<int32_t>(section + 1), read_le<int32_t>(section + 5),
                  read_le<int32_t>(section + 9), {}};
    // Type 0 has a single record whatever its frame count says, and a negative count gives none.
    const int64_t n_records = idx.type == 0 ? 1 : std::max<int32_t>(idx.frames, 0);
    // Each record takes at least its 4-byte length, which bounds the index by the bytes there.
    idx.refs.reserve(static_cast<size_t>(
        std::min<uint64_t>(static_cast<uint64_t>(n_records), (n - kMaskHeaderBytes) / 4 + 1)));
    uint64_t offset = kMaskHeaderBytes;
    for (int64_t i = 0; i < n_records; ++i) {
        if (offset + 4 > n) break;
        const uint64_t len = read_le<uint32_t>(section + offset);
        offset += 4;
        // Records of 20 and 30 bytes give the refs (17, 20) and (41, 30). A length that runs past
        // the end is recorded as it is; frame_bytes cuts it later and the next pass stops the
        // loop.
        idx.refs.push_back({offset, len});
        offset += len;
    }
    return idx;
}

uint64_t mask_frame_content_size(const uint8_t* section, size_t n, MaskFrameRef ref,
                                 int64_t height, int64_t width) {
    const uint64_t bpf = mask_frame_bytes(height, width);
    size_t len = 0;
    const uint8_t* src = frame_bytes(section, n, ref, &len);
    return zstd_frame_content_size(src, len, bpf);
}

void decode_mask_frame(const uint8_t* section, size_t n, MaskFrameRef ref, uint8_t* dst,
                       size_t n_dst) {
    size_t len = 0;
    const uint8_t* src = frame_bytes(section, n, ref, &len);
    zstd_decompress_into(src, len, dst, n_dst);
}

// Compares the size of each compressed frame with that of a height x width frame, and stops at the
// first that differs.
void check_mask_frames(const uint8_t* section, size_t n, std::span<const MaskFrameRef> refs,
                       int64_t height, int64_t width) {
    const uint64_t bpf = mask_frame_bytes(height, width);
    for (size_t i = 0; i < refs.size(); ++i) {
        const uint64_t size = mask_frame_content_size(section, n, refs[i], height, width);
        if (size != bpf) {
            throw std::invalid_argument("mask frame " + std::to_string(i) + " holds " +
                                        std::to_string(size) + " bytes, a frame of " +
                                        std::to_string(height) + " x " + std::to_string(width) +
                                        " pixels " + std::to_string(bpf));
        }
    }
}

// Every frame is checked before the first is decoded, so a wrong size throws with out untouched.
// out needs refs.size() * bpf bytes, and each frame fills its own stretch.
void decode_mask_frames(const uint8_t* section, size_t n, std::span<const MaskFrameRef> refs,
                        int64_t height, int64_t width, uint8_t* out) {
    check_mask_frames(section, n, refs, height, width);
    const uint64_t bpf = mask_frame_bytes(height, width);
    util::for_each(refs.size(), [&](size_t i) {
        decode_mask_frame(section, n, refs[i], out + i * bpf, static_cast<size_t>(bpf));
    });
}

// Tells whether any of the first n_pixels pixels is NoData. Pixels past len are taken as 0.
bool mask_any(const uint8_t* packed, size_t len, uint64_t n_pixels) {
    const uint64_t full = std::min<uint64_t>(n_pixels / 8, len);
    for (uint64_t b = 0; b < full; ++b) {
        if (packed[b]) return true;
    }
    // The last partial byte is read bit by bit, so bits after n_pixels have no say. With 10
    // pixels, byte 0 is tested whole and then only pixels 8 and 9.
    for (uint64_t p = full * 8; p < n_pixels && (p >> 3) < len; ++p) {
        if (bit_at(packed, p)) return true;
    }
    return false;
}

// Writes one byte of 0 or 1 per pixel. Where packed is too short the rest becomes 0, unlike in the
// samplers below, which throw.
void unpack_mask(const uint8_t* packed, size_t len, uint64_t n_pixels, uint8_t* out) {
    const auto& table = unpack_table();
    const uint64_t full = std::min<uint64_t>(n_pixels / 8, len);
    util::for_range(full, kElementGrain, [&](uint64_t b, uint64_t e) {
        for (uint64_t i = b; i < e; ++i) std::memcpy(out + 8 * i, &table[packed[i]], 8);
    });
    // Takes the partial last byte as well as everything past len. With 20 pixels in 1 byte, pixels
    // 8 to 19 all become 0.
    for (uint64_t p = full * 8; p < n_pixels; ++p) {
        out[p] = (p >> 3) < len ? bit_at(packed, p) : 0;
    }
}

// Samples every pairing of rows and cols, row by row into out. Indices outside the frame go to the
// nearest edge: with a height of 10, row -3 reads row 0 and row 12 reads row 9.
void sample_mask_grid(const uint8_t* packed, size_t len, int64_t height, int64_t width,
                      std::span<const int64_t> rows, std::span<const int64_t> cols, uint8_t* out) {
    if (rows.empty() || cols.empty()) return;
    check_frame_has_pixels(height, width);
    mask_frame_bytes(height, width);
    // Aims at about 65536 samples per range: 1000 columns give 65 rows, and very wide requests
    // still get 1. cols is not empty here, so the division is valid.
    const uint64_t grain = std::max<uint64_t>(1, (uint64_t{1} << 16) / cols.size());
    util::for_range(rows.size(), grain, [&](uint64_t b, uint64_t e) {
        for (uint64_t i = b; i < e; ++i) {
            const auto base = static_cast<uint64_t>(clamp(rows[i], height - 1)) *
                              static_cast<uint64_t>(width);
            for (size_t j = 0; j < cols.size(); ++j) {
                const uint64_t p = base + static_cast<uint64_t>(clamp(cols[j], width - 1));
                // Tested before the byte is read, as packed may be shorter than the frame size
                // implies. Part of out may already be written when this throws.
                if ((p >> 3) >= len) past_frame(rows[i], cols[j], p >> 3, len);
                out[i * cols.size() + j] = bit_at(packed, p);
            }
        }
    });
}

// Takes rows and cols as pairs, one sample each, with the same clamping as the grid form.
void sample_mask_points(const uint8_t* packed, size_t len, int64_t height, int64_t width,
                        std::span<const int64_t> rows, std::span<const int64_t> cols,
                        uint8_t* out) {
    if (rows.size() != cols.size()) {
        throw std::invalid_argument("mask points: " + std::to_string(rows.size()) + " rows but " +
                                    std::to_string(cols.size()) + " columns");
    }
    if (rows.empty()) return;
    check_frame_has_pixels(height, width);
    mask_frame_bytes(height, width);
    util::for_range(rows.size(), kElementGrain, [&](uint64_t b, uint64_t e) {
        for (uint64_t i = b; i < e; ++i) {
            const uint64_t p = static_cast<uint64_t>(clamp(rows[i], height - 1)) *
                                   static_cast<uint64_t>(width) +
                               static_cast<uint64_t>(clamp(cols[i], width - 1));
            if ((p >> 3) >= len) past_frame(rows[i], cols[i], p >> 3, len);
            out[i] = bit_at(packed, p);
        }
    });
}

// Stricter than the samplers: a pixel outside the frame is refused, not clamped.
void check_mask_series(size_t len, int64_t height, int64_t width, int64_t n_frames,
                       std::span<const int64_t> rows, std::span<const int64_t> cols) {
    if (rows.size() != cols.size()) {
        throw std::invalid_argument("mask series: " + std::to_string(rows.size()) + " rows but " +
                                    std::to_string(cols.size()) + " columns");
    }
    const uint64_t bpf = mask_frame_bytes(height, width);
    if (n_frames < 0) {
        throw std::invalid_argument("mask series: negative frame count " +
                                    std::to_string(n_frames));
    }
    // Dividing avoids an overflow in n_frames * bpf. With 100 bytes and frames of 30, 3 frames
    // pass and 4 throw.
    if (n_frames > 0 && bpf > 0 && static_cast<uint64_t>(n_frames) > len / bpf) {
        throw std::out_of_range("mask series: " + std::to_string(len) +
                                " packed bytes hold fewer than " + std::to_string(n_frames) +
                                " frames of " + std::to_string(bpf) + " bytes");
    }
    // For a frame without pixels every index fails here, so a series that passes with any pixel
    // has a bpf above 0.
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i] < 0 || rows[i] >= height || cols[i] < 0 || cols[i] >= width) {
            throw std::out_of_range("mask series: pixel (" + std::to_string(rows[i]) + ", " +
                                    std::to_string(cols[i]) + ") lies outside the " +
                                    std::to_string(height) + " x " + std::to_string(width) +
                                    " frame");
        }
    }
}

// packed holds uncompressed frames back to back, bpf bytes apart. All times of one pixel lie
// together in out, at out[i * nf + t].
void mask_series(const uint8_t* packed, size_t len, int64_t height, int64_t width,
                 int64_t n_frames, std::span<const int64_t> rows, std::span<const int64_t> cols,
                 uint8_t* out) {
    check_mask_series(len, height, width, n_frames, rows, cols);
    const uint64_t bpf = mask_frame_bytes(height, width);
    const auto nf = static_cast<uint64_t>(n_frames);
    // The inner maximum avoids dividing by 0 when there are no frames.
    const uint64_t grain = std::max<uint64_t>(1, (uint64_t{1} << 16) / std::max<uint64_t>(nf, 1));
    util::for_range(rows.size(), grain, [&](uint64_t b, uint64_t e) {
        for (uint64_t i = b; i < e; ++i) {
            const uint64_t p = static_cast<uint64_t>(rows[i]) * static_cast<uint64_t>(width) +
                               static_cast<uint64_t>(cols[i]);
            // A pixel has the same byte and bit in each frame, so both are worked out once and
            // only the frame step changes. In 10 x 10 frames of 13 bytes, pixel (2, 3) is bit 23:
            // byte 2 at shift 0, and byte 54 for frame 4.
            const uint8_t* src = packed + (p >> 3);
            const unsigned shift = 7 - (p & 7);
            for (uint64_t t = 0; t < nf; ++t) out[i * nf + t] = (src[t * bpf] >> shift) & 1u;
        }
    });
}

}  // namespace klvr::codec
