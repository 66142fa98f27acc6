/*
 * Turns a packed byte payload into float weights by following a recipe of five-word segments.
 * check_packed_recipe first walks the segments with running byte and element positions and throws
 * unless they tile both the payload and the output in order, without gap or overlap.
 * decode_packed_weights runs that check and only then dequantises segment by segment, so its loop
 * carries no bounds tests of its own.
 */
#include "klvr/codec/packed_weights.h"

#include <bit>
#include <cmath>
#include <stdexcept>
#include <string>

#include "klvr/codec/weight_codec.h"

namespace klvr::codec {
namespace {

[[noreturn]] void bad(size_t seg, const std::string& what) {
    throw std::invalid_argument("packed weight segment " + std::to_string(seg) + ": " + what);
}

}  // namespace

void check_packed_recipe(size_t raw_len, const uint32_t* recipe, size_t n_words,
                         uint64_t n_weights) {
    if (n_words % kPackedRecipeWords != 0) {
        throw std::invalid_argument("packed weight recipe has " + std::to_string(n_words) +
                                    " words, not a multiple of 5");
    }
    const size_t n_seg = n_words / kPackedRecipeWords;
    if (n_seg > kMaxPackedSegments) {
        throw std::invalid_argument("packed weight recipe has " + std::to_string(n_seg) +
                                    " segments, more than " + std::to_string(kMaxPackedSegments));
    }
    uint64_t byte_pos = 0;
    uint64_t elem_pos = 0;
    for (size_t s = 0; s < n_seg; ++s) {
        const uint32_t* w = recipe + s * kPackedRecipeWords;
        // A segment's words are byte offset, element offset, size, kind and the bits of a float
        // multiplier. The first three are widened to 64 bits so that the sums below do not wrap at
        // 2^32.
        const uint64_t byte_offset = w[0], element_offset = w[1], size = w[2];
        const uint32_t kind = w[3];
        // The kind is tested before the cast to PackedKind further down, where its width is looked
        // up.
        if (kind > 2) bad(s, "unknown kind " + std::to_string(kind));
        if (size == 0) bad(s, "size 0");
        if (!std::isfinite(std::bit_cast<float>(w[4]))) bad(s, "non-finite multiplier");
        if (byte_offset != byte_pos) {
            bad(s, "byte offset " + std::to_string(byte_offset) + ", expected " + std::to_string(byte_pos));
        }
        if (element_offset != elem_pos) {
            bad(s, "element offset " + std::to_string(element_offset) + ", expected " +
                       std::to_string(elem_pos));
        }
        byte_pos += size * weight_kind_width(static_cast<PackedKind>(kind));
        elem_pos += size;
        if (byte_pos > raw_len) {
            bad(s, "ends at byte " + std::to_string(byte_pos) + " of a " + std::to_string(raw_len) +
                       "-byte payload");
        }
        if (elem_pos > n_weights) {
            bad(s, "ends at weight " + std::to_string(elem_pos) + " of " + std::to_string(n_weights));
        }
    }
    // The loop only refuses overruns; a recipe that stops early is caught here. With no segments
    // both positions stay 0, so an empty recipe passes only for an empty payload and no weights.
    if (byte_pos != raw_len) {
        throw std::invalid_argument("packed weight recipe covers " + std::to_string(byte_pos) +
                                    " of " + std::to_string(raw_len) + " payload bytes");
    }
    if (elem_pos != n_weights) {
        throw std::invalid_argument("packed weight recipe yields " + std::to_string(elem_pos) +
                                    " weights, the model has " + std::to_string(n_weights));
    }
}

void decode_packed_weights(const uint8_t* raw, size_t raw_len, const uint32_t* recipe,
                           size_t n_words, float* out, uint64_t n_weights) {
    check_packed_recipe(raw_len, recipe, n_words, n_weights);
    for (size_t s = 0; s < n_words / kPackedRecipeWords; ++s) {
        const uint32_t* w = recipe + s * kPackedRecipeWords;
        dequantize_run(static_cast<PackedKind>(w[3]), raw + w[0], w[2],
                       std::bit_cast<float>(w[4]), out + w[1]);
    }
}

}  // namespace klvr::codec
