#pragma once
/// Residual payload codec. A payload is a u32 main-array length L, L bytes of dense main block,
/// then an outlier tail led by a has-outliers flag byte. The tail written here is the chunked
/// form: T, H, W, C (i32), an offset count T + 1 (u32), T + 1 u64 offsets into a records area,
/// and one record per frame: f32 scale, u32 length + zstd frame of the frame's ascending flat
/// positions ((row * W + col) * C + band) as i32 deltas, u32 count, u32 length + xz stream of the
/// quantised values (int8 or int16). Readers also take a dense main block (16-byte header, then
/// int8/int16/float16 values) and the bitmap tail (a zstd bitmap of outlier positions and a
/// block of int16 values). Little-endian throughout.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace klvr::codec {

/// Codec of a compressed block: zstd, or xz/legacy lzma (detected from the stream).
enum class BlockCodec { Zstd, Lzma };

/// Stored element type of dense values.
enum class DenseType { Int8, Int16, Float16 };

inline constexpr uint64_t kMaxFrameElements = uint64_t{1} << 31;

/// What the writer made of the outliers.
struct ResidualEncoding {
    std::vector<uint8_t> section;
    bool native = false;        ///< values in band units ("native"), else per-frame int16 scales
    int value_bits = 16;        ///< 8 or 16
    uint64_t n_stored = 0;      ///< outliers written, those outside the cube left out
    double value_scale = 1.0;   ///< max(largest |value| / 32767, 1e-6), 1.0 without outliers
    uint64_t position_bytes = 0;
    uint64_t value_bytes = 0;
    /// With a read-back: outliers left beyond their kept room, those within it but not within
    /// their blend room (`residual_room`), the largest error left on an outlier, and per band
    /// the sums of squared and absolute errors and the largest error left on them.
    uint64_t n_beyond = 0;
    uint64_t n_blend_beyond = 0;
    double largest_error = 0.0;
    std::vector<double> error_sse, error_sae, error_max;
};

/// What a reader makes of each outlier, for the writer to check its codes against: the value it
/// decodes before the residual (`reads`), the value the residual is to restore (`targets`), both
/// float32 and aligned with the outliers, and the bound per band: the value read back, read +
/// float32(code * scale) in float32, should be within the kept room of `residual_room`
/// (threshold[band], margin, target) of the target, computed in float64. Empty: no check.
struct ReadBack {
    std::span<const float> reads;
    std::span<const float> targets;
    std::span<const double> threshold;
    double margin = 0.0;
};

/// Writes the payload (empty main block, chunked tail) of outliers at flat cube indices
/// ((t * H + h) * W + w) * C + c with their physical values. Indices outside [0, T*H*W*C) are
/// left out; the rest are sorted, and an index given twice is refused. With `band_scales` (C
/// positive scales) values are stored as round(value / scale of their band), int8 when every
/// magnitude is at most 127, else int16 - unless a magnitude exceeds 32767, which int16 cannot
/// hold: then, as without band scales, each frame stores round(value / s) as int16 with
/// s = max(largest |value| of the frame / 32767, 1e-6). With a read-back each code is the one of
/// round(value / step) and its two neighbours whose value read back lands nearest the target,
/// and band units give way to per-frame scales where only those keep every outlier in its bound.
/// Throws std::invalid_argument for mismatched lengths, a negative or oversized shape (a frame
/// above 2^31 elements), a bad band scale or a non-finite value.
ResidualEncoding encode_residuals(std::span<const int64_t> indices, std::span<const float> values,
                                  int64_t T, int64_t H, int64_t W, int64_t C,
                                  std::span<const double> band_scales, int zstd_level,
                                  uint32_t xz_preset, const ReadBack& read_back = ReadBack{});

/// Outliers of a block-prediction model, numbered row * (C * bh * bw) + column over rows
/// t * (Hb * Wb) + by * Wb + bx (Hb = ceil(H / bh), Wb = ceil(W / bw)) and columns
/// (dy * bw + dx) * C + band, mapped to flat pixel indices of the T x H x W x C cube and
/// sorted; positions in the padding beyond H or W are dropped. Throws std::invalid_argument for
/// mismatched lengths, bad sizes or an index outside the block cube.
struct PixelOutliers {
    std::vector<int64_t> indices;
    std::vector<float> values;
};
PixelOutliers block_outliers_to_pixels(std::span<const int64_t> block_indices,
                                       std::span<const float> values, int64_t T, int64_t H,
                                       int64_t W, int64_t C, int64_t block_h, int64_t block_w);

/// The dense main array: the block decompressed by `codec` must hold a 16-byte header and
/// exactly n_elements values of `type`; int8 and int16 are multiplied by `scale`, float16 is
/// widened. Throws std::invalid_argument ("Residual size mismatch! ...") otherwise.
void decode_dense_residuals(const uint8_t* block, size_t n, BlockCodec codec, DenseType type,
                            float scale, float* out, uint64_t n_elements);

/// Applies a bitmap tail (the bytes after its has-outliers flag) to the flat dense array:
/// each set bit's value (int16 times the tail's f32 scale) replaces the element at its index.
/// Everything is checked before anything is written; returns the number of values written.
/// Throws std::invalid_argument for a short tail or a count mismatch, std::out_of_range for a
/// set bit at or beyond n_dense.
uint64_t apply_bitmap_outliers(const uint8_t* tail, size_t n, BlockCodec values_codec,
                               float* dense, uint64_t n_dense);

/// The chunked section (the bytes after the has-outliers flag) without decoding any frame.
/// A table cut short by the end of the section keeps its whole entries; the records area is
/// what follows the table, as long as its last entry says or up to the section's end.
struct ChunkedSection {
    int32_t T, H, W, C;
    std::vector<uint64_t> offsets;
    uint64_t records_begin;
    uint64_t records_len;
};
/// Throws std::invalid_argument for a short section, an offset count other than T + 1
/// ("chunked_v1 offset count mismatch: ...") or a partial table entry; std::out_of_range when
/// no table entry is there.
ChunkedSection parse_chunked_section(const uint8_t* section, size_t n);

/// The fixed fields of one frame record, located through the offset table.
struct FrameRecord {
    float scale;
    uint32_t count;
    const uint8_t* positions;
    uint32_t positions_len;
    const uint8_t* values;
    uint32_t values_len;
};
/// Throws std::out_of_range for a frame without its two table entries, std::invalid_argument
/// for a record outside the records area or too short for its fields, a negative shape, a count
/// above H * W * C, or a position block whose recorded size is not 4 * count bytes.
FrameRecord read_frame_record(const uint8_t* records, size_t n_records,
                              std::span<const uint64_t> offsets, int64_t t, int64_t H, int64_t W,
                              int64_t C);

/// Decodes a record's count positions (running sums of the deltas, in 64 bits) and values:
/// value * band_scales[position % C] when band scales are given, else value * record scale, in
/// single precision. Throws std::invalid_argument unless both blocks hold exactly count
/// elements and the positions strictly ascend, std::out_of_range for a position outside
/// [0, H * W * C) or a band without a scale.
void decode_frame_record(const FrameRecord& record, int64_t H, int64_t W, int64_t C,
                         BlockCodec values_codec, int value_bits,
                         std::span<const float> band_scales, int64_t* positions, float* values);

}  // namespace klvr::codec
