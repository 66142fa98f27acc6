#pragma once
/// NoData mask payload codec. A payload is a 13-byte header (type u8: 0 static, 1 dynamic;
/// stored frames F, height H, width W as i32) and F records, each a u32 length and one zstd
/// frame whose content is the frame's flags packed eight a byte, first pixel in the most
/// significant bit, 1 = NoData, (H * W + 7) / 8 bytes. Little-endian throughout.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace klvr::codec {

inline constexpr size_t kMaskHeaderBytes = 13;

/// Bytes of one packed frame, (height * width + 7) / 8. Throws std::invalid_argument for a
/// negative size or more than 2^62 pixels.
uint64_t mask_frame_bytes(int64_t height, int64_t width);

/// Writes a payload from validity flags (nonzero = valid), n_frames x ceil(height / block_h) x
/// ceil(width / block_w) of them, frame-major then row-major: every pixel takes its block's
/// flag. `static_mask`: one stored frame, NoData where NoData in every frame (type 0); else one
/// stored frame per frame (type 1). Frames are compressed at zstd `level`.
std::vector<uint8_t> encode_mask(std::span<const uint8_t> valid, int64_t n_frames, int64_t height,
                                 int64_t width, int64_t block_h, int64_t block_w, bool static_mask,
                                 int level);

/// Where a stored frame's zstd frame lies in the payload: just behind its length field.
struct MaskFrameRef {
    uint64_t offset;
    uint64_t length;
};

/// The header and the frame index of a payload, nothing decompressed. A type 0 payload has one
/// record, any other type `frames` (none for frames <= 0). The index stops at the last complete
/// length field; lengths are not compared with the bytes that follow. Throws
/// std::invalid_argument for a payload shorter than its header.
struct MaskIndex {
    uint8_t type;
    int32_t frames;
    int32_t height;
    int32_t width;
    std::vector<MaskFrameRef> refs;
};
MaskIndex index_mask(const uint8_t* section, size_t n);

/// The content size of a stored frame: the payload bytes [offset, offset + length), cut at the
/// payload's end, must be one zstd frame recording at most mask_frame_bytes(height, width)
/// bytes. Throws std::out_of_range for an offset past the payload, ZstdError otherwise.
uint64_t mask_frame_content_size(const uint8_t* section, size_t n, MaskFrameRef ref,
                                 int64_t height, int64_t width);

/// Decompresses that frame into `dst` of exactly mask_frame_content_size(...) bytes.
void decode_mask_frame(const uint8_t* section, size_t n, MaskFrameRef ref, uint8_t* dst,
                       size_t n_dst);

/// Checks, from the frame headers alone, that every referenced frame holds exactly
/// mask_frame_bytes(height, width) bytes: the buffer for all of them is then no larger than
/// the frames can really fill. Throws std::invalid_argument, ZstdError or std::out_of_range.
void check_mask_frames(const uint8_t* section, size_t n, std::span<const MaskFrameRef> refs,
                       int64_t height, int64_t width);

/// Every referenced frame, after check_mask_frames, into its slot of
/// mask_frame_bytes(height, width) bytes of `out` (refs.size() slots).
void decode_mask_frames(const uint8_t* section, size_t n, std::span<const MaskFrameRef> refs,
                        int64_t height, int64_t width, uint8_t* out);

/// Whether any of the first n_pixels bits of a packed frame of `len` bytes is set.
bool mask_any(const uint8_t* packed, size_t len, uint64_t n_pixels);

/// out[p] = bit p (0 or 1) for p < n_pixels; bits past the packed bytes are 0.
void unpack_mask(const uint8_t* packed, size_t len, uint64_t n_pixels, uint8_t* out);

/// out[i * n_cols + j] = bit of pixel (rows[i], cols[j]), rows clamped to [0, height - 1] and
/// columns to [0, width - 1]. Throws std::out_of_range when a pixel's byte lies past `len` or
/// the frame has no pixels.
void sample_mask_grid(const uint8_t* packed, size_t len, int64_t height, int64_t width,
                      std::span<const int64_t> rows, std::span<const int64_t> cols, uint8_t* out);

/// out[i] = bit of pixel (rows[i], cols[i]), clamped as above; rows and cols of one length.
void sample_mask_points(const uint8_t* packed, size_t len, int64_t height, int64_t width,
                        std::span<const int64_t> rows, std::span<const int64_t> cols,
                        uint8_t* out);

/// The checks of mask_series, for callers that size its output first: throws
/// std::out_of_range for a pixel outside the frame or when `len` packed bytes hold fewer than
/// n_frames frames, std::invalid_argument for mismatched rows and cols or a bad size.
void check_mask_series(size_t len, int64_t height, int64_t width, int64_t n_frames,
                       std::span<const int64_t> rows, std::span<const int64_t> cols);

/// out[i * n_frames + t] = bit of pixel (rows[i], cols[i]) in frame t of `packed`, frames back
/// to back at mask_frame_bytes(height, width) each, after check_mask_series.
void mask_series(const uint8_t* packed, size_t len, int64_t height, int64_t width,
                 int64_t n_frames, std::span<const int64_t> rows, std::span<const int64_t> cols,
                 uint8_t* out);

}  // namespace klvr::codec
