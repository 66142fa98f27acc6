#pragma once
/// Weights payload codec: per-tensor int8/int16 codes and float16 values, back to back,
/// little-endian, no header. Encoding quantises the network's components; decoding widens runs
/// of stored elements (segments) into the flat float32 weight buffer.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "klvr/codec/packed_weights.h"

namespace klvr::codec {

/// Bytes per stored element: 1 for int8, 2 for int16 and float16.
inline size_t weight_kind_width(PackedKind kind) { return kind == PackedKind::Int8 ? 1 : 2; }

/// Widens `n` stored elements of `kind` at `src` (little-endian, any alignment) into `dst`,
/// each as float32 times `multiplier` (in single precision). Parallel for long runs.
void dequantize_run(PackedKind kind, const uint8_t* src, uint64_t n, float multiplier, float* dst);

/// One run of stored elements: its kind, its element count (0 allowed) and its multiplier.
struct WeightSegment {
    PackedKind kind;
    uint64_t size;
    float multiplier;
};

/// Checks that the segments, back to back from byte 0, cover exactly `raw_len` bytes; returns
/// their total element count. Throws std::invalid_argument otherwise.
uint64_t check_weight_segments(size_t raw_len, std::span<const WeightSegment> segments);

/// Decodes the payload into `out`, which holds check_weight_segments(...) floats.
void dequantize_weights(const uint8_t* raw, size_t raw_len, std::span<const WeightSegment> segments,
                        float* out);

/// Largest |x| as a double; 0 for no values, NaN when a value is NaN.
double max_abs(std::span<const float> x);

/// The per-tensor scale qmax / (max_abs + 1e-9) of `bits` 8 (qmax 127) or 16 (qmax 32767).
double quantization_scale(double max_abs, int bits);

/// Codes round(x * float32(scale)) (product in single precision, ties to even) as int8 for
/// `bits` 8 or little-endian int16 for 16, into `dst` (x.size() * bits / 8 bytes). Throws
/// std::invalid_argument for a non-finite value.
void quantize_tensor(std::span<const float> x, double scale, int bits, uint8_t* dst);

/// Values as little-endian IEEE binary16 (ties to even) into `dst` (2 bytes each).
void encode_half(std::span<const float> x, uint8_t* dst);

/// The raw weights payload of a network's components (the decoder last).
struct EncodedWeights {
    std::vector<uint8_t> raw;
    std::vector<double> scales;   ///< one per quantised (grid) component; empty for float16
    std::vector<double> max_abs;  ///< one per component, the decoder included
};

/// `bits` 8 or 16: every component but the last as per-tensor codes, then the last as float16;
/// any other `bits`: every component as float16. Throws std::invalid_argument for an integer
/// mode without components, a grid component without values or with a non-finite value.
EncodedWeights encode_weights(std::span<const std::span<const float>> components, int bits);

}  // namespace klvr::codec
