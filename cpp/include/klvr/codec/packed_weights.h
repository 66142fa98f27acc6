#pragma once
/// Packed quantised weights: segments of int8, int16 or float16 elements, each times its own
/// float32 multiplier, described by a recipe of five 32-bit words per segment
/// (byte_offset, element_offset, size, kind, multiplier_bits).

#include <cstddef>
#include <cstdint>

#include "klvr/util/half.h"

namespace klvr::codec {

inline constexpr size_t kPackedRecipeWords = 5;
inline constexpr size_t kMaxPackedSegments = 64;

enum class PackedKind : uint32_t { Int8 = 0, Int16 = 1, Float16 = 2 };

using util::half_to_float;

/// Checks the recipe against a payload of raw_len bytes and a weight vector of n_weights:
/// whole segments, at most 64 of them, known kinds, sizes of at least 1, finite multipliers,
/// segments back to back in both the payload and the weight vector and covering both exactly.
/// Throws std::invalid_argument naming the segment and the bound it breaks.
void check_packed_recipe(size_t raw_len, const uint32_t* recipe, size_t n_words,
                         uint64_t n_weights);

/// Decodes the payload into out (n_weights floats) after check_packed_recipe.
void decode_packed_weights(const uint8_t* raw, size_t raw_len, const uint32_t* recipe,
                           size_t n_words, float* out, uint64_t n_weights);

}  // namespace klvr::codec
