/*
 * Converts float weights to packed int8, int16 or half-precision bytes and back. Encoding lays
 * components end to end: in an integer mode every component but the last is scaled by its own peak
 * and rounded to codes, and the last is stored as halves; in other modes all are halves. Decoding
 * walks a list of segments over the payload, once to check that they cover it exactly and once to
 * expand them. The payload carries no headers, so the caller must keep the kinds, sizes and
 * scales.
 */
#include "klvr/codec/weight_codec.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "klvr/util/half.h"
#include "klvr/util/parallel.h"
#include "codec_internal.h"

namespace klvr::codec {
namespace {

using detail::kElementGrain;

// Needs finite input, since a NaN would pass both clamp comparisons and reach the integer
// conversion. With s = 63.5, x = 1 gives 63.5, a tie that rounds to the even code 64, and x = 2
// gives 127.
template <typename Code>
void quantize_as(std::span<const float> x, float s, float qmax, uint8_t* dst) {
    // Adding and removing 1.5 * 2^23 rounds a float below 2^22 to an integer, ties to even, in
    // a form the compiler vectorises (nearbyint is a library call per value).
    constexpr float kRound = 12582912.0f;
    util::for_range(x.size(), kElementGrain, [&](uint64_t b, uint64_t e) {
        for (uint64_t i = b; i < e; ++i) {
            // |x| <= max_abs keeps |x * s| <= qmax; the clamp only guards the conversion.
            float q = (x[i] * s + kRound) - kRound;
            q = q < -qmax ? -qmax : (q > qmax ? qmax : q);
            const auto code = static_cast<Code>(q);
            std::memcpy(dst + i * sizeof(Code), &code, sizeof(Code));
        }
    });
}

}  // namespace

// Each stored value is multiplied by multiplier, so undoing quantize_tensor takes the reciprocal
// of its scale. The switch has no default: a kind outside the enum writes nothing, and
// dequantize_weights rejects such kinds beforehand.
void dequantize_run(PackedKind kind, const uint8_t* src, uint64_t n, float multiplier, float* dst) {
    switch (kind) {
        case PackedKind::Int8:
            util::for_range(n, kElementGrain, [&](uint64_t b, uint64_t e) {
                for (uint64_t i = b; i < e; ++i) {
                    dst[i] = static_cast<float>(static_cast<int8_t>(src[i])) * multiplier;
                }
            });
            break;
        case PackedKind::Int16:
            util::for_range(n, kElementGrain, [&](uint64_t b, uint64_t e) {
                for (uint64_t i = b; i < e; ++i) {
                    int16_t v;
                    std::memcpy(&v, src + 2 * i, 2);  // little-endian host, any alignment
                    dst[i] = static_cast<float>(v) * multiplier;
                }
            });
            break;
        case PackedKind::Float16:
            util::for_range(n, kElementGrain, [&](uint64_t b, uint64_t e) {
                for (uint64_t i = b; i < e; ++i) {
                    uint16_t v;
                    std::memcpy(&v, src + 2 * i, 2);
                    dst[i] = util::half_to_float(v) * multiplier;
                }
            });
            break;
    }
}

// Returns the total element count, which is the number of floats dequantize_weights writes to out.
uint64_t check_weight_segments(size_t raw_len, std::span<const WeightSegment> segments) {
    uint64_t bytes = 0;
    uint64_t elems = 0;
    for (size_t s = 0; s < segments.size(); ++s) {
        const WeightSegment& seg = segments[s];
        if (static_cast<uint32_t>(seg.kind) > 2) {
            throw std::invalid_argument("weight segment " + std::to_string(s) + ": unknown kind " +
                                        std::to_string(static_cast<uint32_t>(seg.kind)));
        }
        const uint64_t width = weight_kind_width(seg.kind);
        // Dividing the bytes left avoids the overflow that seg.size * width could hit with a huge
        // size. With a 10-byte payload and 4 one-byte codes taken, a two-byte segment may hold at
        // most (10 - 4) / 2 = 3 elements. Since bytes never passes raw_len, the subtraction cannot
        // wrap.
        if (seg.size > (raw_len - bytes) / width) {
            throw std::invalid_argument(
                "weight segment " + std::to_string(s) + " of " + std::to_string(seg.size) +
                " elements at byte " + std::to_string(bytes) + " runs past the end of a " +
                std::to_string(raw_len) + "-byte payload");
        }
        bytes += seg.size * width;
        elems += seg.size;
    }
    if (bytes != raw_len) {
        throw std::invalid_argument("weight segments cover " + std::to_string(bytes) + " of " +
                                    std::to_string(raw_len) + " payload bytes");
    }
    return elems;
}

void dequantize_weights(const uint8_t* raw, size_t raw_len, std::span<const WeightSegment> segments,
                        float* out) {
    // Throws before the first write, so a bad segment list leaves out untouched.
    check_weight_segments(raw_len, segments);
    uint64_t byte = 0, elem = 0;
    for (const WeightSegment& seg : segments) {
        dequantize_run(seg.kind, raw + byte, seg.size, seg.multiplier, out + elem);
        byte += seg.size * weight_kind_width(seg.kind);
        elem += seg.size;
    }
}

// Returns NaN if any value is NaN, and infinity if the largest magnitude is infinite.
double max_abs(std::span<const float> x) {
    struct Acc {
        float m = 0.0f;
        bool nan = false;
    };
    auto scan = [&](uint64_t b, uint64_t e, Acc acc) {
        for (uint64_t i = b; i < e; ++i) {
            const float a = std::fabs(x[i]);
            // A NaN is the one value that differs from itself. The maximum below would silently
            // drop it, as a > acc.m is false for NaN, so it is recorded separately.
            acc.nan |= a != a;
            acc.m = a > acc.m ? a : acc.m;  // vectorises, unlike fmax
        }
        return acc;
    };
    const Acc acc = util::reduce(x.size(), kElementGrain, Acc{}, scan, [](Acc a, Acc b) {
        return Acc{a.m > b.m ? a.m : b.m, a.nan || b.nan};
    });
    return acc.nan ? std::nan("") : static_cast<double>(acc.m);
}

double quantization_scale(double max_abs, int bits) {
    if (bits != 8 && bits != 16) {
        throw std::invalid_argument("quantisation width " + std::to_string(bits) +
                                    " is neither 8 nor 16");
    }
    const double qmax = bits == 8 ? 127.0 : 32767.0;
    // The small term keeps the scale finite for an all-zero tensor, whose codes then come out as
    // 0. For max_abs = 2 and 8 bits the scale is about 127 / 2 = 63.5.
    return qmax / (max_abs + 1e-9);
}

void quantize_tensor(std::span<const float> x, double scale, int bits, uint8_t* dst) {
    uint32_t all_finite = 1;
    // An exponent field of all ones marks infinity or NaN. This pass has no early exit; the slower
    // loop below runs only on failure, to name the first offending index.
    for (float v : x) all_finite &= (std::bit_cast<uint32_t>(v) & 0x7f800000u) != 0x7f800000u;
    if (!all_finite) {
        for (size_t i = 0; i < x.size(); ++i) {
            if (!std::isfinite(x[i])) {
                throw std::invalid_argument("value " + std::to_string(i) + " is not finite (" +
                                            std::to_string(x[i]) + ")");
            }
        }
    }
    const auto s = static_cast<float>(scale);
    if (bits == 8) {
        quantize_as<int8_t>(x, s, 127.0f, dst);
    } else if (bits == 16) {
        quantize_as<int16_t>(x, s, 32767.0f, dst);
    } else {
        throw std::invalid_argument("quantisation width " + std::to_string(bits) +
                                    " is neither 8 nor 16");
    }
}

void encode_half(std::span<const float> x, uint8_t* dst) {
    util::for_range(x.size(), kElementGrain, [&](uint64_t b, uint64_t e) {
        for (uint64_t i = b; i < e; ++i) {
            const uint16_t h = util::float_to_half(x[i]);
            std::memcpy(dst + 2 * i, &h, 2);
        }
    });
}

// A bits value other than 8 or 16 selects half precision for every component. For 8 bits and
// components of 10, 20 and 5 values, raw takes 10 + 20 + 5 * 2 = 40 bytes. The result holds one
// max_abs per component but one scale per grid component, so scales is one shorter in integer
// modes and empty otherwise.
EncodedWeights encode_weights(std::span<const std::span<const float>> components, int bits) {
    EncodedWeights out;
    const bool integer = bits == 8 || bits == 16;
    if (integer && components.empty()) {
        throw std::invalid_argument("an integer weight mode needs at least the decoder component");
    }
    const size_t n_grid = integer ? components.size() - 1 : 0;
    const size_t width = integer ? static_cast<size_t>(bits / 8) : 2;
    size_t total = 0;
    for (size_t c = 0; c < components.size(); ++c) {
        // Must apply the same widths as the writing loop below, because the encoders write through
        // raw pointers into a buffer sized here.
        total += components[c].size() * (c < n_grid ? width : 2);
    }
    out.raw.resize(total);
    size_t pos = 0;
    for (size_t c = 0; c < components.size(); ++c) {
        const auto x = components[c];
        out.max_abs.push_back(max_abs(x));
        if (c < n_grid) {
            if (x.empty()) {
                throw std::invalid_argument("grid component " + std::to_string(c) +
                                            " has no values to quantise");
            }
            const double s = quantization_scale(out.max_abs.back(), bits);
            try {
                // A NaN or infinite peak has already given a useless scale by now, but
                // quantize_tensor scans the values and throws before using it.
                quantize_tensor(x, s, bits, out.raw.data() + pos);
            } catch (const std::invalid_argument& e) {
                throw std::invalid_argument("grid component " + std::to_string(c) + ": " +
                                            e.what());
            }
            out.scales.push_back(s);
            pos += x.size() * width;
        } else {
            encode_half(x, out.raw.data() + pos);
            pos += x.size() * 2;
        }
    }
    return out;
}

}  // namespace klvr::codec
