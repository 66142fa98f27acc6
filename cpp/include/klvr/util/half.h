#pragma once
/// IEEE binary16 <-> binary32, shared by every writer and reader of float16 payloads and targets.

#include <bit>
#include <cmath>
#include <cstdint>

namespace klvr::util {

/// Exact for every class: zeros, subnormals, normals, infinities and NaN (payload kept).
inline float half_to_float(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t exp = (h >> 10) & 0x1fu;
    uint32_t mant = h & 0x3ffu;
    uint32_t bits;
    if (exp == 0x1f) {
        bits = sign | 0x7f800000u | (mant << 13);
    } else if (exp != 0) {
        bits = sign | ((exp + 112u) << 23) | (mant << 13);
    } else if (mant == 0) {
        bits = sign;
    } else {
        // Subnormal half: normalise the mantissa into a float32 exponent.
        int e = -1;
        do {
            ++e;
            mant <<= 1;
        } while ((mant & 0x400u) == 0);
        bits = sign | (static_cast<uint32_t>(112 - e) << 23) | ((mant & 0x3ffu) << 13);
    }
    return std::bit_cast<float>(bits);
}

/// Round to nearest, ties to even; overflow gives a signed infinity, NaN stays a (quiet) NaN.
inline uint16_t float_to_half(float f) {
    const uint32_t x = std::bit_cast<uint32_t>(f);
    const auto sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
    const uint32_t ax = x & 0x7fffffffu;
    const uint32_t exp = ax & 0x7f800000u;
    if (exp >= 0x47800000u) {  // |f| >= 65536, infinity or NaN
        if (ax > 0x7f800000u) return static_cast<uint16_t>(sign | 0x7e00u | ((ax >> 13) & 0x3ffu));
        return static_cast<uint16_t>(sign | 0x7c00u);
    }
    if (exp <= 0x38000000u) {  // below the smallest normal half: subnormal or zero
        if (exp < 0x33000000u) return sign;
        uint32_t sig = 0x00800000u | (ax & 0x007fffffu);
        const uint32_t shift = 113u - (exp >> 23);
        // The shift drops up to 11 bits; a tie needs all of them zero as well.
        const bool dropped = (sig & ((1u << shift) - 1u)) != 0;
        sig >>= shift;
        if ((sig & 0x3fffu) != 0x1000u || dropped) sig += 0x1000u;
        return static_cast<uint16_t>(sign | (sig >> 13));
    }
    uint32_t sig = ax & 0x007fffffu;
    if ((sig & 0x3fffu) != 0x1000u) sig += 0x1000u;  // carry into the exponent is correct
    return static_cast<uint16_t>(sign + ((exp - 0x38000000u) >> 13) + (sig >> 13));
}

/// Round to nearest, ties to even, from double directly (not through a float rounded to
/// nearest, which can round twice).
inline uint16_t double_to_half(double d) {
    if (std::isnan(d)) return float_to_half(static_cast<float>(d));
    // Rounding to odd into float keeps 13 more bits than binary16 needs and a sticky last bit,
    // so the single rounding to nearest that follows is exact.
    float f = static_cast<float>(d);
    if (static_cast<double>(f) != d) {
        if (std::fabs(static_cast<double>(f)) > std::fabs(d)) f = std::nextafter(f, 0.0f);
        f = std::bit_cast<float>(std::bit_cast<uint32_t>(f) | 1u);
    }
    return float_to_half(f);
}

}  // namespace klvr::util
