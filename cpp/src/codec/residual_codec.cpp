/*
 * Packs sparse residuals into a section of per-frame records and reads such records back, next to
 * decoders for two other layouts: a dense block and a bitmap tail. encode_residuals filters and
 * sorts the outliers, cuts them into frames, quantises each frame, compresses the records in
 * parallel and lays them behind an offset table. Reading goes the other way: parse_chunked_section
 * finds the table, read_frame_record locates and checks one record, and decode_frame_record
 * expands it into positions and values. Malformed sizes and shapes are reported by exceptions.
 */
#include "klvr/codec/residual_codec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "klvr/codec/error_scan.h"
#include "klvr/codec/xz_codec.h"
#include "klvr/codec/zstd_codec.h"
#include "klvr/util/half.h"
#include "klvr/util/parallel.h"
#include "codec_internal.h"

namespace klvr::codec {
namespace {

using detail::kElementGrain;
using detail::read_le;

// Each xz encoder at preset 6 holds about 94 MiB; a few workers already hide its set-up cost.
constexpr int kMaxXzWorkers = 4;
constexpr uint8_t kEmptyRecord[16] = {0x00, 0x00, 0x80, 0x3f};  // scale 1.0, P = N = V = 0

// Appends the bytes of v in the host's order. memcpy is used because the write position need not
// be aligned for T: a position block of odd length, for one, leaves the next field at an odd
// address.
template <typename T>
void put(std::vector<uint8_t>& out, T v) {
    const size_t pos = out.size();
    out.resize(pos + sizeof(T));
    std::memcpy(out.data() + pos, &v, sizeof(T));
}

void put_bytes(std::vector<uint8_t>& out, const std::vector<uint8_t>& b) {
    out.insert(out.end(), b.begin(), b.end());
}

void check_dim(int64_t v, const char* name) {
    if (v < 0 || v > std::numeric_limits<int32_t>::max()) {
        throw std::invalid_argument(std::string("residual ") + name + " " + std::to_string(v) +
                                    " outside [0, 2147483647]");
    }
}

// H * W * C of a frame, refused when a position in it could not be an i32 delta.
uint64_t frame_elements(int64_t H, int64_t W, int64_t C) {
    // Each factor is below 2^31 once checked, so the product stays below 2^93 and cannot wrap in
    // 128 bits. A zero dimension is allowed and gives 0.
    check_dim(H, "height");
    check_dim(W, "width");
    check_dim(C, "band count");
    const unsigned __int128 s = static_cast<unsigned __int128>(H) * static_cast<uint64_t>(W) *
                                static_cast<uint64_t>(C);
    if (s > kMaxFrameElements) {
        throw std::invalid_argument("residual frame of " + std::to_string(H) + " x " +
                                    std::to_string(W) + " x " + std::to_string(C) +
                                    " elements exceeds 2^31, which positions cannot address");
    }
    return static_cast<uint64_t>(s);
}

// One sparse residual under its flat index, in which the band runs fastest, then column, row and
// frame. block_outliers_to_pixels sets only the first two fields, which leaves read and target at
// 0 there.
struct Outlier {
    int64_t index;
    float value;
    float read;    // the prediction as the reader decodes it, or NaN when not known
    float target;  // the value the residual restores
};

// The two compressors a worker thread needs, built once per thread and reused for all the frames
// it takes.
struct FrameEncoders {
    ZstdCompressor zstd;
    XzEncoder xz;
    FrameEncoders(int level, uint32_t preset) : zstd(level), xz(preset) {}
};

// What the reader makes of the residuals: the bound per band, with its relative room.
struct BoundCheck {
    // An empty span switches the read-back check off in quantise_frame; otherwise there is one
    // bound per band. The span only views the caller's data.
    std::span<const double> threshold;  // empty: outliers carry no read and target
    double margin = 0.0;
};

// A frame's quantised values and, when outliers carry their reads, the errors left on them.
struct FrameValues {
    std::vector<uint8_t> values;
    double scale = 1.0;
    uint64_t n_beyond = 0;
    uint64_t n_blend_beyond = 0;
    double largest = 0.0;
    // These stay empty when nothing was checked or the frame has no outliers, and encode_residuals
    // recognises such a frame by that when it adds up the errors.
    std::vector<double> sse, sae, max;  // per band
};

// The value read back for code q: the reader's float32 dequantisation and sum.
inline float decoded(float read, double q, float step) {
    // Computed in float so that the product rounds as it does in decode_frame_record; in double,
    // the code judged best here might not be the one that reads back best.
    const float r = static_cast<float>(q) * step;
    return read + r;
}

// Quantises one frame's outliers to 8-bit or 16-bit codes. Native mode divides by the scale of the
// outlier's band and leaves fv.scale at 1; otherwise the frame gets a scale of its own. With a
// check given, it also measures the error each chosen code leaves.
FrameValues quantise_frame(std::span<const Outlier> frame, int64_t C, bool native, int bits,
                           std::span<const double> band_scales, const BoundCheck& check) {
    const size_t k = frame.size();
    FrameValues fv;
    if (!native) {
        double m = 0.0;
        for (const Outlier& o : frame) m = std::max(m, std::fabs(static_cast<double>(o.value)));
        // The largest magnitude maps to 32767: with m 3.2767 the scale is 0.0001, and a value of
        // 1.0 becomes code 10000. The floor of 1e-6 keeps the division below defined when every
        // value is 0.
        fv.scale = std::max(m / 32767.0, 1e-6);
    }
    const bool checked = !check.threshold.empty();
    if (checked) {
        fv.sse.assign(static_cast<size_t>(C), 0.0);
        fv.sae.assign(static_cast<size_t>(C), 0.0);
        fv.max.assign(static_cast<size_t>(C), 0.0);
    }
    const double lo = bits == 8 ? -128.0 : -32768.0;
    const double hi = bits == 8 ? 127.0 : 32767.0;
    // the reader multiplies by the scale as stored, in float32
    const float record_step = static_cast<float>(fv.scale);
    fv.values.resize(k * static_cast<size_t>(bits / 8));
    for (size_t i = 0; i < k; ++i) {
        const size_t band = static_cast<size_t>(frame[i].index % C);
        const double div = native ? band_scales[band] : fv.scale;
        // nearbyint rounds halves to even in the default rounding mode, so 2.5 becomes 2. The
        // clamp keeps the code within the integer type it is cast to below.
        double q = std::clamp(std::nearbyint(static_cast<double>(frame[i].value) / div), lo, hi);
        if (checked) {
            // the code whose read-back lands nearest the target, the rounding of the reader's
            // product and sum included
            const float step = native ? static_cast<float>(band_scales[band]) : record_step;
            const float read = frame[i].read;
            const double target = frame[i].target;
            double best = std::fabs(static_cast<double>(decoded(read, q, step)) - target);
            const double q0 = q;
            // Float rounding can make a neighbouring code read back closer, so both neighbours of
            // q0 are tried where they fit the range. A tie keeps the earlier choice. With a NaN
            // read no comparison is true, and q stays as rounded.
            for (const double cand : {q0 - 1.0, q0 + 1.0}) {
                if (cand < lo || cand > hi) continue;
                const double e = std::fabs(static_cast<double>(decoded(read, cand, step)) - target);
                if (e < best) {
                    best = e;
                    q = cand;
                }
            }
            const ResidualRoom room = residual_room(check.threshold[band], check.margin, target);
            // The negated comparison makes a NaN error count as beyond. An error within kept but
            // not below blend goes to the second counter only, so no outlier is counted twice.
            if (!(best <= room.kept)) {
                ++fv.n_beyond;
            } else if (!(best < room.blend)) {
                ++fv.n_blend_beyond;
            }
            fv.largest = std::max(fv.largest, best);
            fv.sse[band] += best * best;
            fv.sae[band] += best;
            fv.max[band] = std::max(fv.max[band], best);
        }
        if (bits == 8) {
            fv.values[i] = static_cast<uint8_t>(static_cast<int8_t>(q));
        } else {
            const auto v = static_cast<int16_t>(q);
            std::memcpy(fv.values.data() + 2 * i, &v, 2);
        }
    }
    return fv;
}

// One frame's record: positions as deltas (zstd), quantised values (xz).
std::vector<uint8_t> encode_record(std::span<const Outlier> frame, int64_t frame_base,
                                   const FrameValues& fv, FrameEncoders& enc, uint64_t* pos_len,
                                   uint64_t* val_len) {
    // The record is laid out as scale, position block length, position block, count, value block
    // length, value block. Four 4-byte fields surround the two blocks, which gives the 16 in the
    // reserve below. read_frame_record depends on this order.
    const size_t k = frame.size();
    std::vector<int32_t> deltas(k);
    int64_t prev = 0;
    for (size_t i = 0; i < k; ++i) {
        const int64_t p = frame[i].index - frame_base;
        // Positions 5, 9 and 20 within the frame become 5, 4 and 11. The outliers ascend and a
        // frame has at most 2^31 elements, so each delta fits an int32.
        deltas[i] = static_cast<int32_t>(p - prev);
        prev = p;
    }
    const std::vector<uint8_t> pos_block = enc.zstd.compress(deltas.data(), k * 4);
    const std::vector<uint8_t> val_block = enc.xz.compress(fv.values.data(), fv.values.size());
    if (pos_block.size() > std::numeric_limits<uint32_t>::max() ||
        val_block.size() > std::numeric_limits<uint32_t>::max()) {
        throw std::invalid_argument("residual frame record blocks exceed 4 GiB");
    }
    std::vector<uint8_t> rec;
    rec.reserve(16 + pos_block.size() + val_block.size());
    // Written in native mode too, where it is 1; decode_frame_record ignores it when it is given
    // band scales.
    put(rec, static_cast<float>(fv.scale));
    put(rec, static_cast<uint32_t>(pos_block.size()));
    put_bytes(rec, pos_block);
    put(rec, static_cast<uint32_t>(k));
    put(rec, static_cast<uint32_t>(val_block.size()));
    put_bytes(rec, val_block);
    *pos_len = pos_block.size();
    *val_len = val_block.size();
    return rec;
}

size_t dense_width(DenseType t) { return t == DenseType::Int8 ? 1 : 2; }

// A whole block into dst; a block holding more than max_output bytes sets *too_long instead.
size_t decompress_block(const uint8_t* src, size_t n, BlockCodec codec, uint8_t* dst,
                        size_t max_output, bool* too_long) {
    *too_long = false;
    if (codec == BlockCodec::Lzma) return xz_decompress_into(src, n, dst, max_output, too_long);
    // The zstd frame header gives the size, so an oversized block is reported before anything is
    // decoded, and dst is then left unwritten. The limit passed is the largest there is, which
    // leaves the comparison with max_output to the next line.
    const uint64_t size = zstd_frame_content_size(src, n, std::numeric_limits<uint64_t>::max());
    if (size > max_output) {
        *too_long = true;
        return max_output;
    }
    zstd_decompress_into(src, n, dst, static_cast<size_t>(size));
    return static_cast<size_t>(size);
}

// How many elements of `width` bytes a block too long for its buffer holds, after `header`
// bytes: exact for zstd, whose frame records its size; "more than `fits`" for xz, which would
// have to be decoded in full to know.
std::string too_long_count(const uint8_t* src, size_t n, BlockCodec codec, uint64_t header,
                           uint64_t width, uint64_t fits) {
    if (codec == BlockCodec::Zstd) {
        const uint64_t size = zstd_frame_content_size(src, n, std::numeric_limits<uint64_t>::max());
        // A 216-byte block with a 16-byte header and 2-byte elements gives 100. The subtraction
        // cannot wrap, because callers get here only after the size exceeded a buffer with room
        // for the header. A size that leaves a remainder falls through to the inexact wording.
        if ((size - header) % width == 0) return std::to_string((size - header) / width);
    }
    return "more than " + std::to_string(fits);
}

}  // namespace

// Builds the section and its statistics. Outliers may come in any order and those outside the cube
// are dropped, but duplicates and non-finite values throw. Band scales ask for native coding, and
// a non-empty read_back.threshold turns on the check against the bound; either may be left empty.
ResidualEncoding encode_residuals(std::span<const int64_t> indices, std::span<const float> values,
                                  int64_t T, int64_t H, int64_t W, int64_t C,
                                  std::span<const double> band_scales, int zstd_level,
                                  uint32_t xz_preset, const ReadBack& read_back) {
    if (indices.size() != values.size()) {
        throw std::invalid_argument("residual outliers: " + std::to_string(indices.size()) +
                                    " indices but " + std::to_string(values.size()) + " values");
    }
    const bool checked = !read_back.threshold.empty();
    if (checked && (read_back.reads.size() != values.size() ||
                    read_back.targets.size() != values.size() ||
                    read_back.threshold.size() != static_cast<size_t>(C))) {
        throw std::invalid_argument(
            "residual read-back: " + std::to_string(read_back.reads.size()) + " reads, " +
            std::to_string(read_back.targets.size()) + " targets and " +
            std::to_string(read_back.threshold.size()) + " thresholds given for " +
            std::to_string(values.size()) + " outliers of " + std::to_string(C) + " bands");
    }
    check_dim(T, "frame count");
    const uint64_t S = frame_elements(H, W, C);
    const auto total = static_cast<int64_t>(static_cast<uint64_t>(T) * S);  // below 2^62
    if (!band_scales.empty()) {
        if (band_scales.size() != static_cast<size_t>(C)) {
            throw std::invalid_argument("residual band scales: " +
                                        std::to_string(band_scales.size()) + " given for " +
                                        std::to_string(C) + " bands");
        }
        for (size_t b = 0; b < band_scales.size(); ++b) {
            // The negated form refuses NaN as well. The quantiser divides by these scales, so zero
            // must not get through.
            if (!(std::isfinite(band_scales[b]) && band_scales[b] > 0.0)) {
                throw std::invalid_argument("residual band scale " + std::to_string(b) + " is " +
                                            std::to_string(band_scales[b]) +
                                            ", not a positive finite number");
            }
        }
    }
    ZstdCompressor{zstd_level};  // refuse bad settings even without outliers
    XzEncoder{xz_preset};

    std::vector<Outlier> kept;
    bool sorted = true;
    for (size_t i = 0; i < indices.size(); ++i) {
        if (!std::isfinite(values[i])) {
            throw std::invalid_argument("residual outlier " + std::to_string(i) + " at index " +
                                        std::to_string(indices[i]) + " has the non-finite value " +
                                        std::to_string(values[i]));
        }
        // The finite test comes first, so a NaN throws even at an index that would be dropped
        // here. n_stored counts only what passes this line.
        if (indices[i] < 0 || indices[i] >= total) continue;
        // Input already in order skips the sort. Equal neighbours count as in order and are left
        // to the duplicate test below, which needs equal indices to be adjacent.
        sorted = sorted && (kept.empty() || kept.back().index <= indices[i]);
        const float nan = std::numeric_limits<float>::quiet_NaN();
        kept.push_back({indices[i], values[i], checked ? read_back.reads[i] : nan,
                        checked ? read_back.targets[i] : nan});
    }
    if (!sorted) {
        util::sort(kept.begin(), kept.end(),
                   [](const Outlier& a, const Outlier& b) { return a.index < b.index; });
    }
    for (size_t i = 1; i < kept.size(); ++i) {
        if (kept[i].index == kept[i - 1].index) {
            throw std::invalid_argument("residual outlier index " + std::to_string(kept[i].index) +
                                        " is given more than once");
        }
    }

    ResidualEncoding enc;
    enc.native = !band_scales.empty();
    enc.n_stored = kept.size();
    if (checked) {
        enc.error_sse.assign(static_cast<size_t>(C), 0.0);
        enc.error_sae.assign(static_cast<size_t>(C), 0.0);
        enc.error_max.assign(static_cast<size_t>(C), 0.0);
    }
    if (kept.empty()) {
        // Five zero bytes stand for no outliers at all. That is the length of the two fields that
        // open a full section, whose fifth byte is 1 instead.
        enc.section = {0, 0, 0, 0, 0};
        return enc;
    }
    double g = 0.0;
    for (const Outlier& o : kept) g = std::max(g, std::fabs(static_cast<double>(o.value)));
    // Taken over all frames, this scale is only reported in the result; a record that is not
    // native stores the scale of its own frame.
    enc.value_scale = std::max(g / 32767.0, 1e-6);
    if (enc.native) {
        double md = 0.0;
        for (const Outlier& o : kept) {
            // An outlier was kept, so the cube is not empty and C is at least 1. The largest
            // rounded code decides the width: 12.0 at a band scale of 0.1 gives 120 and fits 8
            // bits, a code of 300 takes 16, and 40000 gives up native coding.
            const double d = static_cast<double>(o.value) / band_scales[static_cast<size_t>(o.index % C)];
            md = std::max(md, std::fabs(std::nearbyint(d)));
        }
        // int16 cannot hold such a value: clamping it would break the error bound silently.
        if (md > 32767.0) {
            enc.native = false;
        } else {
            enc.value_bits = md <= 127.0 ? 8 : 16;
        }
    }

    // Frame f holds kept[bounds[f], bounds[f + 1]).
    std::vector<size_t> bounds(static_cast<size_t>(T) + 1);
    // With S 100, T 4 and kept indices 5, 130, 150 and 310, the bounds are 0, 1, 3, 3 and 4. Frame
    // 2 is empty because its two bounds are equal.
    for (int64_t f = 0; f <= T; ++f) {
        const int64_t key = f * static_cast<int64_t>(S);
        bounds[static_cast<size_t>(f)] = static_cast<size_t>(
            std::lower_bound(kept.begin(), kept.end(), key,
                             [](const Outlier& o, int64_t k) { return o.index < k; }) -
            kept.begin());
    }
    const BoundCheck check{read_back.threshold, read_back.margin};
    // Quantises all frames with one mode and width. Each task writes only the slot of its own
    // frame, and a frame without outliers keeps a default FrameValues.
    auto quantise = [&](bool native, int bits) {
        std::vector<FrameValues> frames(static_cast<size_t>(T));
        util::for_each(T, [&](int64_t f) {
            const size_t b = bounds[static_cast<size_t>(f)], e = bounds[static_cast<size_t>(f) + 1];
            if (b == e) return;
            frames[static_cast<size_t>(f)] = quantise_frame(
                std::span<const Outlier>(kept.data() + b, e - b), C, native, bits, band_scales, check);
        });
        return frames;
    };
    // The sum is 0 when no read-back was given, so the second attempt below then does not run.
    auto beyond = [](const std::vector<FrameValues>& frames) {
        uint64_t n = 0;
        for (const FrameValues& fv : frames) n += fv.n_beyond;
        return n;
    };
    std::vector<FrameValues> values_of = quantise(enc.native, enc.value_bits);
    if (enc.native && beyond(values_of) > 0) {
        // a band's unit is too coarse a step for the bound there: per-frame scales may do better
        std::vector<FrameValues> scaled = quantise(false, 16);
        // The second attempt replaces the first only if it brings every outlier within the bound.
        // Otherwise native coding stays, and its misses are reported in n_beyond.
        if (beyond(scaled) == 0) {
            values_of = std::move(scaled);
            enc.native = false;
            enc.value_bits = 16;
        }
    }
    if (checked) {
        for (const FrameValues& fv : values_of) {
            // A frame without outliers has no per-band sums, and the loop below would index past
            // their end.
            if (fv.sse.empty()) continue;
            enc.n_beyond += fv.n_beyond;
            enc.n_blend_beyond += fv.n_blend_beyond;
            enc.largest_error = std::max(enc.largest_error, fv.largest);
            for (size_t c = 0; c < static_cast<size_t>(C); ++c) {
                enc.error_sse[c] += fv.sse[c];
                enc.error_sae[c] += fv.sae[c];
                enc.error_max[c] = std::max(enc.error_max[c], fv.max[c]);
            }
        }
    }

    // A record left empty marks a frame without outliers; kEmptyRecord takes its place when the
    // section is written.
    std::vector<std::vector<uint8_t>> records(static_cast<size_t>(T));
    std::vector<uint64_t> pos_lens(static_cast<size_t>(T), 0), val_lens(static_cast<size_t>(T), 0);
    util::PerThread<std::unique_ptr<FrameEncoders>> encoders;
    // The cap limits memory as much as threads: four encoders of about 94 MiB hold some 376 MiB.
    // Each thread builds its pair at the first frame with outliers that it meets.
    util::with_concurrency(kMaxXzWorkers, [&] {
        util::for_each(T, [&](int64_t f) {
            const size_t b = bounds[static_cast<size_t>(f)], e = bounds[static_cast<size_t>(f) + 1];
            if (b == e) return;
            auto& local = encoders.local();
            if (!local) local = std::make_unique<FrameEncoders>(zstd_level, xz_preset);
            records[static_cast<size_t>(f)] = encode_record(
                std::span<const Outlier>(kept.data() + b, e - b), f * static_cast<int64_t>(S),
                values_of[static_cast<size_t>(f)], *local, &pos_lens[static_cast<size_t>(f)],
                &val_lens[static_cast<size_t>(f)]);
        });
    });

    uint64_t area = 0;
    std::vector<uint64_t> offsets(static_cast<size_t>(T) + 1);
    for (int64_t f = 0; f < T; ++f) {
        // Offsets count from the start of the records area. Records of 40 bytes, none and 60 bytes
        // give 0, 40, 56 and 116: the empty frame takes the 16 bytes of kEmptyRecord, and the last
        // entry is the length of the area.
        offsets[static_cast<size_t>(f)] = area;
        const size_t len = records[static_cast<size_t>(f)].size();
        area += len ? len : sizeof kEmptyRecord;
        enc.position_bytes += pos_lens[static_cast<size_t>(f)];
        enc.value_bytes += val_lens[static_cast<size_t>(f)];
    }
    offsets[static_cast<size_t>(T)] = area;

    std::vector<uint8_t>& out = enc.section;
    // The 25 bytes before the table are a zero word, the byte 1, four dimensions and the offset
    // count, 4 + 1 + 16 + 4. parse_chunked_section starts at the dimensions, so it has to be given
    // a section from its sixth byte on.
    out.reserve(25 + 8 * offsets.size() + area);
    put(out, uint32_t{0});
    put(out, uint8_t{1});
    for (int64_t d : {T, H, W, C}) put(out, static_cast<int32_t>(d));
    put(out, static_cast<uint32_t>(T + 1));
    for (uint64_t o : offsets) put(out, o);
    for (const auto& rec : records) {
        if (rec.empty()) {
            out.insert(out.end(), std::begin(kEmptyRecord), std::end(kEmptyRecord));
        } else {
            put_bytes(out, rec);
        }
    }
    return enc;
}

// Turns flat indices into a cube of blocks, where one row holds a whole block, into flat pixel
// indices in ascending order. Duplicates and non-finite values are passed on as they are;
// encode_residuals refuses both.
PixelOutliers block_outliers_to_pixels(std::span<const int64_t> block_indices,
                                       std::span<const float> values, int64_t T, int64_t H,
                                       int64_t W, int64_t C, int64_t block_h, int64_t block_w) {
    if (block_indices.size() != values.size()) {
        throw std::invalid_argument("block outliers: " + std::to_string(block_indices.size()) +
                                    " indices but " + std::to_string(values.size()) + " values");
    }
    check_dim(T, "frame count");
    // Called only so that it throws on a frame that is too large; the count itself is not needed.
    frame_elements(H, W, C);
    if (block_h < 1 || block_w < 1 || block_h > std::numeric_limits<int32_t>::max() ||
        block_w > std::numeric_limits<int32_t>::max() ||
        static_cast<__int128>(C) * block_h * block_w > std::numeric_limits<int64_t>::max()) {
        throw std::invalid_argument("block size " + std::to_string(block_h) + " x " +
                                    std::to_string(block_w) + " does not fit a " +
                                    std::to_string(H) + " x " + std::to_string(W) + " grid");
    }
    // Block counts are rounded up: 5 columns in blocks of 2 give wb 3, and the last block reaches
    // one column past the edge.
    const int64_t hb = (H + block_h - 1) / block_h, wb = (W + block_w - 1) / block_w;
    const int64_t row_width = C * block_h * block_w;
    // With bands, H * W <= 2^31 (checked above), so T * hb * wb stays below 2^62.
    const int64_t n_rows = C == 0 ? 0 : T * hb * wb;
    std::vector<Outlier> out;
    out.reserve(block_indices.size());
    for (size_t i = 0; i < block_indices.size(); ++i) {
        const int64_t bi = block_indices[i];
        // With C 0 the row width is 0, and testing that first keeps the division from running.
        // Comparing row numbers, not index with n_rows * row_width, avoids a product that could
        // overflow.
        if (bi < 0 || row_width == 0 || bi / row_width >= n_rows) {
            throw std::invalid_argument("block outlier index " + std::to_string(bi) +
                                        " outside the block cube of " + std::to_string(n_rows) +
                                        " rows of " + std::to_string(row_width));
        }
        // On a 4 x 5 grid with 2 bands and 2 x 2 blocks, hb is 2, wb 3 and row_width 8. Index 37
        // is row 4, col 5, so t is 0 and s 4. Element 5 is pixel 2 of the block, band 1, which
        // gives y 3, x 2 and the flat index (3 * 5 + 2) * 2 + 1 = 35.
        const int64_t row = bi / row_width, col = bi % row_width;
        const int64_t t = row / (hb * wb), s = row % (hb * wb);
        const int64_t y = (s / wb) * block_h + (col / C) / block_w;
        const int64_t x = (s % wb) * block_w + (col / C) % block_w;
        // An edge block's padding has no pixel, so values there are dropped without an error. On
        // the grid above, index 42 lands at x 5 and is dropped.
        if (y >= H || x >= W) continue;
        out.push_back({((t * H + y) * W + x) * C + col % C, values[i]});
    }
    util::sort(out.begin(), out.end(),
               [](const Outlier& a, const Outlier& b) { return a.index < b.index; });
    PixelOutliers px;
    px.indices.reserve(out.size());
    px.values.reserve(out.size());
    for (const Outlier& o : out) {
        px.indices.push_back(o.index);
        px.values.push_back(o.value);
    }
    return px;
}

// Expands a dense block whose first 16 decoded bytes are skipped unread. scale applies to the two
// integer types, while Float16 values are taken as they are. out is written only after all size
// checks have passed.
void decode_dense_residuals(const uint8_t* block, size_t n, BlockCodec codec, DenseType type,
                            float scale, float* out, uint64_t n_elements) {
    const size_t width = dense_width(type);
    // Keeps 16 + n_elements * width from wrapping, which would give a buffer far shorter than the
    // loop below reads.
    if (n_elements > (std::numeric_limits<uint64_t>::max() - 16) / width) {
        throw std::invalid_argument("Residual size mismatch! Expected " +
                                    std::to_string(n_elements) + " elements, too many to hold.");
    }
    // 100 int16 elements expect 216 bytes. The buffer is exactly that long, so a block with more
    // to give is reported as too long.
    const uint64_t expected = 16 + n_elements * width;
    std::vector<uint8_t> buf(static_cast<size_t>(expected));
    bool too_long = false;
    const size_t got = decompress_block(block, n, codec, buf.data(), buf.size(), &too_long);
    if (too_long) {
        throw std::invalid_argument("Residual size mismatch! Expected " +
                                    std::to_string(n_elements) + ", got " +
                                    too_long_count(block, n, codec, 16, width, n_elements) + ".");
    }
    // Has to come before the tests below, whose unsigned got - 16 would wrap.
    if (got < 16) {
        throw std::invalid_argument("residual main block holds " + std::to_string(got) +
                                    " bytes, fewer than its 16-byte header");
    }
    if ((got - 16) % width != 0) {
        throw std::invalid_argument("residual main block: " + std::to_string(got - 16) +
                                    " value bytes are not a whole number of " +
                                    std::to_string(width) + "-byte elements");
    }
    if ((got - 16) / width != n_elements) {
        throw std::invalid_argument("Residual size mismatch! Expected " +
                                    std::to_string(n_elements) + ", got " +
                                    std::to_string((got - 16) / width) + ".");
    }
    const uint8_t* src = buf.data() + 16;
    util::for_range(n_elements, kElementGrain, [&](uint64_t b, uint64_t e) {
        for (uint64_t i = b; i < e; ++i) {
            switch (type) {
                case DenseType::Int8:
                    out[i] = static_cast<float>(static_cast<int8_t>(src[i])) * scale;
                    break;
                case DenseType::Int16:
                    out[i] = static_cast<float>(read_le<int16_t>(src + 2 * i)) * scale;
                    break;
                case DenseType::Float16:
                    out[i] = util::half_to_float(read_le<uint16_t>(src + 2 * i));
                    break;
            }
        }
    });
}

// Overwrites, and does not add to, the dense values whose bit is set, and returns how many there
// were. The tail holds four int32 dimensions, the bitmap length, the zstd bitmap, a float scale,
// the value block length and a block of int16 values. dense is unchanged if anything throws.
uint64_t apply_bitmap_outliers(const uint8_t* tail, size_t n, BlockCodec values_codec,
                               float* dense, uint64_t n_dense) {
    auto need = [&](uint64_t pos, uint64_t len, const char* what) {
        // Comparing len with n - pos cannot wrap, as pos + len could. The order of the calls
        // matters: each length is read only after the call that covers its own bytes.
        if (pos > n || len > n - pos) {
            throw std::invalid_argument(std::string("residual bitmap tail: ") + what +
                                        " at byte " + std::to_string(pos) + " needs " +
                                        std::to_string(len) + " bytes, " +
                                        std::to_string(pos > n ? 0 : n - pos) + " are left");
        }
    };
    need(0, 20, "shape and bitmap length");
    int64_t dims[4];
    unsigned __int128 n_bits = 1;
    for (int i = 0; i < 4; ++i) {
        dims[i] = read_le<int32_t>(tail + 4 * i);
        if (dims[i] < 0) {
            throw std::invalid_argument("residual bitmap tail: negative shape entry " +
                                        std::to_string(dims[i]));
        }
        // Four factors below 2^31 give less than 2^124, so the product is exact in 128 bits and
        // can be tested after the loop.
        n_bits *= static_cast<uint64_t>(dims[i]);
    }
    // The 7 is held back so that N + 7 in the bitmap size below cannot wrap.
    if (n_bits > static_cast<unsigned __int128>(std::numeric_limits<uint64_t>::max() - 7)) {
        throw std::invalid_argument("residual bitmap tail: shape too large");
    }
    const auto N = static_cast<uint64_t>(n_bits);
    const uint64_t B = read_le<uint32_t>(tail + 16);
    need(20, B, "bitmap");
    const uint8_t* bitmap_src = tail + 20;
    need(20 + B, 8, "value scale and value length");
    const float s = read_le<float>(tail + 20 + B);
    const uint64_t V = read_le<uint32_t>(tail + 24 + B);
    need(28 + B, V, "value block");

    const uint64_t max_bitmap = (N + 7) / 8;
    const uint64_t bitmap_len = zstd_frame_content_size(bitmap_src, B, max_bitmap);
    std::vector<uint8_t> bitmap(static_cast<size_t>(bitmap_len));
    zstd_decompress_into(bitmap_src, B, bitmap.data(), bitmap.size());
    // A bitmap shorter than N bits is accepted and its missing bits count as clear. Spare bits
    // after N in the last byte are ignored.
    const uint64_t n_read = std::min<uint64_t>(N, bitmap_len * 8);
    uint64_t n_set = 0;
    // Bits run from the highest of each byte down: k 10 is in byte 1, shifted right by 5. The
    // count sizes the value buffer, so it must be known before the values are decoded.
    for (uint64_t k = 0; k < n_read; ++k) n_set += (bitmap[k >> 3] >> (7 - (k & 7))) & 1u;

    std::vector<int16_t> vals(static_cast<size_t>(n_set));
    bool too_long = false;
    const size_t got = decompress_block(tail + 28 + B, V, values_codec,
                                        reinterpret_cast<uint8_t*>(vals.data()), vals.size() * 2,
                                        &too_long);
    if (too_long) {
        throw std::invalid_argument("Outlier bitmap / value count mismatch: " +
                                    std::to_string(n_set) + " vs " +
                                    too_long_count(tail + 28 + B, V, values_codec, 0, 2, n_set));
    }
    if (got % 2 != 0) {
        throw std::invalid_argument("residual bitmap values: " + std::to_string(got) +
                                    " bytes are not a whole number of int16 values");
    }
    if (got / 2 != n_set) {
        throw std::invalid_argument("Outlier bitmap / value count mismatch: " +
                                    std::to_string(n_set) + " vs " + std::to_string(got / 2));
    }
    // The last set bit is the largest index: checking it guards every write.
    for (uint64_t k = n_read; k-- > 0;) {
        if ((bitmap[k >> 3] >> (7 - (k & 7))) & 1u) {
            if (k >= n_dense) {
                throw std::out_of_range("residual bitmap outlier at flat index " +
                                        std::to_string(k) + " lies outside the " +
                                        std::to_string(n_dense) + "-element residual array");
            }
            break;
        }
    }
    uint64_t v = 0;
    for (uint64_t k = 0; k < n_read; ++k) {
        if ((bitmap[k >> 3] >> (7 - (k & 7))) & 1u) {
            // v moves on only at set bits, so values pair with bits in ascending index order. It
            // cannot run past vals, as the number of values was found equal to n_set.
            dense[k] = static_cast<float>(vals[v++]) * s;
        }
    }
    return n_set;
}

// Reads the shape and offset table and locates the records area. Only T is tested here, through
// the offset count; H, W and C are checked by frame_elements once a record with outliers is read.
ChunkedSection parse_chunked_section(const uint8_t* section, size_t n) {
    if (n < 16) {
        throw std::invalid_argument("chunked_v1 section holds " + std::to_string(n) +
                                    " bytes, fewer than the 16 of its shape");
    }
    if (n < 20) {
        throw std::invalid_argument("chunked_v1 section holds " + std::to_string(n) +
                                    " bytes: its offset count at bytes 16 to 19 is missing");
    }
    ChunkedSection cs{read_le<int32_t>(section), read_le<int32_t>(section + 4),
                      read_le<int32_t>(section + 8), read_le<int32_t>(section + 12), {}, 0, 0};
    const uint64_t count = read_le<uint32_t>(section + 16);
    // T is widened before adding 1, which would overflow at the largest int32.
    const int64_t expected = static_cast<int64_t>(cs.T) + 1;
    if (static_cast<int64_t>(count) != expected) {
        throw std::invalid_argument("chunked_v1 offset count mismatch: expected " +
                                    std::to_string(expected) + ", got " + std::to_string(count));
    }
    const uint64_t avail = n - 20;
    uint64_t entries = count;
    // A table cut between entries is accepted with the entries that are there: with T 3 the count
    // is 4, and 24 bytes give 3 entries. A cut within an entry throws.
    if (avail < 8 * count) {
        if (avail % 8 != 0) {
            throw std::invalid_argument("chunked_v1 offset table is cut inside an entry: " +
                                        std::to_string(avail) + " bytes for " +
                                        std::to_string(count) + " entries");
        }
        entries = avail / 8;
    }
    // Reached when T is -1, whose expected count of 0 can match, or when the data ends right after
    // the count. offsets.back() below needs at least one entry.
    if (entries == 0) throw std::out_of_range("chunked_v1 offset table has no entry");
    cs.offsets.resize(static_cast<size_t>(entries));
    std::memcpy(cs.offsets.data(), section + 20, static_cast<size_t>(entries) * 8);
    // The start follows from the declared count, not from the entries found: 4 offsets put it at
    // 20 + 32 = 52. For a table cut short it is clamped to n, which leaves records_len at 0.
    cs.records_begin = std::min<uint64_t>(20 + 8 * count, n);
    cs.records_len = std::min<uint64_t>(cs.offsets.back(), n - cs.records_begin);
    return cs;
}

// Finds the record of frame t and checks that its fields fit. The result points into records and
// copies no block, so that buffer must outlive it. Nothing is decompressed here; the size of the
// position block comes from its zstd header.
FrameRecord read_frame_record(const uint8_t* records, size_t n_records,
                              std::span<const uint64_t> offsets, int64_t t, int64_t H, int64_t W,
                              int64_t C) {
    // A frame lies between two offsets, so fewer than two hold none. Testing that first keeps
    // size() - 1 from wrapping on an empty table.
    if (t < 0 || offsets.size() < 2 || static_cast<uint64_t>(t) >= offsets.size() - 1) {
        throw std::out_of_range("residual frame " + std::to_string(t) + " outside the " +
                                std::to_string(offsets.empty() ? 0 : offsets.size() - 1) +
                                " frames of the offset table");
    }
    const uint64_t start = offsets[static_cast<size_t>(t)];
    const uint64_t end = offsets[static_cast<size_t>(t) + 1];
    if (start > end || end > n_records) {
        throw std::invalid_argument("residual frame " + std::to_string(t) + " record [" +
                                    std::to_string(start) + ", " + std::to_string(end) +
                                    ") lies outside the " + std::to_string(n_records) +
                                    "-byte records area");
    }
    const uint8_t* rec = records + start;
    const uint64_t len = end - start;
    // Throws whenever it is called, and the reads that follow each call depend on that.
    auto short_record = [&](uint64_t needed) {
        throw std::invalid_argument("residual frame " + std::to_string(t) + " record of " +
                                    std::to_string(len) + " bytes is too short: its fields need " +
                                    std::to_string(needed));
    };
    if (len < 8) short_record(8);
    FrameRecord fr{};
    fr.scale = read_le<float>(rec);
    fr.positions_len = read_le<uint32_t>(rec + 4);
    const uint64_t p = fr.positions_len;
    // This covers the count and value length, which sit after the position block, before they are
    // read at 8 + p and 12 + p. p is 64 bits wide, so the sums do not wrap.
    if (len < 16 + p) short_record(16 + p);
    fr.positions = rec + 8;
    fr.count = read_le<uint32_t>(rec + 8 + p);
    fr.values_len = read_le<uint32_t>(rec + 12 + p);
    fr.values = rec + 16 + p;
    // A kEmptyRecord leaves here, with length 16 and p 0. values_len has not been compared with
    // the record's length at this point, so values may be read only when count is above 0.
    if (fr.count == 0) return fr;
    if (len < 16 + p + fr.values_len) short_record(16 + p + fr.values_len);
    const uint64_t S = frame_elements(H, W, C);
    // Positions in a frame are distinct, so there cannot be more outliers than elements. This also
    // limits the buffers that decode_frame_record sizes by the count.
    if (fr.count > S) {
        throw std::invalid_argument("residual frame " + std::to_string(t) + " claims " +
                                    std::to_string(fr.count) + " outliers in a frame of " +
                                    std::to_string(S) + " elements");
    }
    const uint64_t declared =
        zstd_frame_content_size(fr.positions, p, std::numeric_limits<uint64_t>::max());
    if (declared != uint64_t{4} * fr.count) {
        throw std::invalid_argument("residual frame " + std::to_string(t) + " position block holds " +
                                    std::to_string(declared) + " bytes for " +
                                    std::to_string(fr.count) + " outliers");
    }
    return fr;
}

// Fills record.count entries of positions and of values, for which the caller provides the room.
// value_bits and band_scales must match the encoding: a native record needs its band scales, any
// other an empty span. A throw while positions are rebuilt leaves the earlier ones written.
void decode_frame_record(const FrameRecord& record, int64_t H, int64_t W, int64_t C,
                         BlockCodec values_codec, int value_bits,
                         std::span<const float> band_scales, int64_t* positions, float* values) {
    if (value_bits != 8 && value_bits != 16) {
        throw std::invalid_argument("residual value width " + std::to_string(value_bits) +
                                    " is neither 8 nor 16");
    }
    const uint64_t S = frame_elements(H, W, C);
    const size_t k = record.count;
    if (k == 0) return;
    std::vector<int32_t> deltas(k);
    const uint64_t declared = zstd_frame_content_size(record.positions, record.positions_len,
                                                      std::numeric_limits<uint64_t>::max());
    // deltas has room for exactly 4 * k bytes, so the block must declare that size before it is
    // decoded into it.
    if (declared != 4 * k) {
        throw std::invalid_argument("residual position block holds " + std::to_string(declared) +
                                    " bytes for " + std::to_string(k) + " outliers");
    }
    zstd_decompress_into(record.positions, record.positions_len, deltas.data(), 4 * k);
    const size_t width = static_cast<size_t>(value_bits / 8);
    std::vector<uint8_t> raw(k * width);
    bool too_long = false;
    const size_t got = decompress_block(record.values, record.values_len, values_codec, raw.data(),
                                        raw.size(), &too_long);
    if (too_long || got != raw.size()) {
        throw std::invalid_argument("residual value block holds " +
                                    std::string(too_long ? "more than " : "") +
                                    std::to_string(got) + " bytes for " + std::to_string(k) +
                                    " outliers of " +
                                    std::to_string(width) + " bytes");
    }
    int64_t pos = 0;
    for (size_t i = 0; i < k; ++i) {
        // Undoes the deltas of encode_record: 5, 4 and 11 give 5, 9 and 20. The sum is taken in 64
        // bits, so a delta that is too large fails the range test instead of wrapping.
        const int64_t next = (i == 0 ? 0 : pos) + deltas[i];
        // The first delta may be 0, for an outlier at the frame's start, but a later 0 would
        // repeat a position and throws.
        if (i > 0 && next <= pos) {
            throw std::invalid_argument("residual positions do not ascend: " +
                                        std::to_string(next) + " after " + std::to_string(pos));
        }
        if (next < 0 || static_cast<uint64_t>(next) >= S) {
            throw std::out_of_range("residual position " + std::to_string(next) +
                                    " outside the frame of " + std::to_string(S) + " elements");
        }
        pos = next;
        positions[i] = pos;
    }
    const bool by_band = !band_scales.empty();
    for (size_t i = 0; i < k; ++i) {
        const float q = width == 1 ? static_cast<float>(static_cast<int8_t>(raw[i]))
                                   : static_cast<float>(read_le<int16_t>(raw.data() + 2 * i));
        if (by_band) {
            // Every position passed the range test, so the frame has elements and C is at least 1
            // for this modulo.
            const auto band = static_cast<size_t>(positions[i] % C);
            if (band >= band_scales.size()) {
                throw std::out_of_range("residual band " + std::to_string(band) +
                                        " has no scale (" + std::to_string(band_scales.size()) +
                                        " given)");
            }
            values[i] = q * band_scales[band];
        } else {
            // A float product, the same one that decoded() predicts while encoding. For a record
            // with scale 0.5, code -3 gives -1.5.
            values[i] = q * record.scale;
        }
    }
}

}  // namespace klvr::codec
