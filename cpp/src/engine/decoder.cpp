/*
 * Owns a model's weights and evaluates the model at many points, in tiles spread over threads.
 * Loading must come first: both load paths end in install, which keeps the flat parameters for the
 * hash grids and a repacked copy of the decoder layers. forward takes explicit coordinates and
 * forward_window generates them from a raster window; both hand evaluate a callback that fills one
 * tile's coordinates in scratch memory and runs the field on them. Scratch belongs to one thread
 * at a time, while the weights are shared and only read.
 */
#include "klvr/engine/decoder.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "klvr/codec/packed_weights.h"
#include "klvr/engine/cell_coords.h"
#include "klvr/util/parallel.h"
#include "point_order_internal.h"

namespace klvr::engine {

NativeDecoder::NativeDecoder(std::string_view config_json)
    : m_field(parse_model_config(config_json)) {}

// Packing comes first because it reads params, which the move would empty. It also means that if
// packing throws, the previous weights are still in place. The two members must change together,
// as a forward pass uses both.
void NativeDecoder::install(util::LargePageVector<float>&& params) {
    PackedMlp mlp = pack_mlp(m_field.mlp(), params.data() + m_field.decoder_offset());
    m_params = std::move(params);
    m_mlp = std::move(mlp);
    m_loaded = true;
}

// The count must match exactly, since the model's offsets index straight into the buffer. The
// values are copied, so the caller may free its own afterwards.
uint64_t NativeDecoder::load_weights(const float* weights, uint64_t n) {
    if (n != m_field.n_params()) {
        throw std::invalid_argument("weight buffer has " + std::to_string(n) +
                                    " values, the model has " +
                                    std::to_string(m_field.n_params()));
    }
    util::LargePageVector<float> params(weights, weights + n);
    install(std::move(params));
    return n;
}

uint64_t NativeDecoder::load_packed(const uint8_t* raw, size_t raw_len, const uint32_t* recipe,
                                    size_t n_words) {
    const uint64_t n = m_field.n_params();
    // The recipe is checked before the output buffer is allocated, and install runs only after
    // decoding, so a throw on the way leaves the loaded weights as they were.
    codec::check_packed_recipe(raw_len, recipe, n_words, n);
    util::LargePageVector<float> params(n);
    codec::decode_packed_weights(raw, raw_len, recipe, n_words, params.data(), n);
    install(std::move(params));
    return n;
}

namespace {

// One thread's working memory.
struct DecodeScratch {
    FieldScratch field;
};

// Points ordered at once: bounds the order's memory and keeps its indices within 32 bits.
constexpr size_t kOrderSegment = size_t{1} << 22;

}  // namespace

void NativeDecoder::check_loaded() const {
    if (!m_loaded) throw std::runtime_error("NativeDecoder: weights are not loaded");
}

// Calls tile(begin, count, scratch) so that the ranges cover 0 to n once each. Tiles may run at
// the same time, so a callback must write only to the output rows of its own points.
template <typename Tile>
void NativeDecoder::evaluate(size_t n, const Tile& tile) const {
    check_loaded();
    if (n == 0) return;
    // Rounds up: if a tile held 256 points, n = 600 would give 3 tiles of 256, 256 and 88.
    const size_t n_tiles = (n + kDecodeTile - 1) / kDecodeTile;
    if (n_tiles == 1) {
        // one tile runs on the caller's thread: a small query from one of many threads would
        // pay more for entering the engine's pool than for the tile itself
        DecodeScratch s;
        m_field.prepare_scratch(s.field, n);
        tile(0, n, s);
        return;
    }
    // Declared outside the loop so that a thread taking several ranges keeps its buffers;
    // prepare_scratch returns at once when the tile size is unchanged.
    util::PerThread<DecodeScratch> scratch;
    util::for_range(n_tiles, 1, [&](size_t first, size_t end) {
        DecodeScratch& s = scratch.local();
        m_field.prepare_scratch(s.field, std::min(kDecodeTile, n));  // small queries, small scratch
        for (size_t t = first; t != end; ++t) {
            const size_t begin = t * kDecodeTile;
            tile(begin, std::min(kDecodeTile, n - begin), s);
        }
    });
}

void NativeDecoder::forward(const float* coords, size_t n, float* out) const {
    // evaluate checks this too, but on the ordered path that would come only after allocating and
    // sorting.
    check_loaded();
    const size_t out_dim = static_cast<size_t>(output_dim());
    if (n < kOrderedForwardMinPoints) {
        evaluate(n, [&](size_t begin, size_t count, DecodeScratch& s) {
            std::copy(coords + 3 * begin, coords + 3 * (begin + count), s.field.xyt.data());
            m_field.forward_tile(m_params.data(), m_mlp, count, s.field, out + begin * out_dim, out_dim);
        });
        return;
    }
    // Large batches go cell by cell, so that the tiles in flight share table lines; each
    // point is computed as it would be alone, and its row lands at its own index.
    // not value-initialised: the sort writes every element, page faults and all, in parallel
    const size_t cap = std::min(n, kOrderSegment);
    const auto order = std::make_unique_for_overwrite<uint32_t[]>(cap);
    const auto sorted = std::make_unique_for_overwrite<float[]>(3 * cap);
    // n = 5,000,000 gives segments of 4,194,304 and 805,696 points. Indices in order count from
    // the segment's start, which is why o is advanced along with c.
    for (size_t seg = 0; seg < n; seg += kOrderSegment) {
        const size_t m = std::min(kOrderSegment, n - seg);
        const float* c = coords + 3 * seg;
        float* o = out + seg * out_dim;
        sort_by_cell(c, m, order.get(), sorted.get());
        evaluate(m, [&](size_t begin, size_t count, DecodeScratch& s) {
            std::copy(sorted.get() + 3 * begin, sorted.get() + 3 * (begin + count), s.field.xyt.data());
            // Sorted point begin + r is written to row order[begin + r] of o, which undoes the
            // sort without a second pass.
            m_field.forward_tile(m_params.data(), m_mlp, count, s.field, o, out_dim, order.get() + begin);
        });
    }
}

void NativeDecoder::check_window(double div_w, double div_h, int64_t width, int64_t n) {
    if (n < 0 || n > kMaxQueryPoints) {
        throw std::invalid_argument("forward_window: n is " + std::to_string(n) + ", expected 0 to " +
                                    std::to_string(kMaxQueryPoints));
    }
    // Width 0 is accepted only together with n = 0.
    if (width < 0 || (width == 0 && n > 0)) {
        throw std::invalid_argument("forward_window: width is " + std::to_string(width) +
                                    ", expected a positive width for " + std::to_string(n) +
                                    " points");
    }
    if (!(std::isfinite(div_w) && div_w > 0.0) || !(std::isfinite(div_h) && div_h > 0.0)) {
        throw std::invalid_argument("forward_window: divW and divH must be positive and finite, got " +
                                    std::to_string(div_w) + " and " + std::to_string(div_h));
    }
}

// Points run along the window's rows, width per row, and all share the time t_val. Arguments are
// checked before the weights, so a bad window is reported even on an unloaded decoder.
void NativeDecoder::forward_window(int64_t off_c, int64_t off_r, double div_w, double div_h,
                                   int64_t width, int64_t n, double t_val, float* out) const {
    check_window(div_w, div_h, width, n);
    const float t = static_cast<float>(t_val);
    // Keeps the divisor below non-zero when width is 0.
    const auto w = static_cast<uint64_t>(std::max<int64_t>(width, 1));
    const size_t out_dim = static_cast<size_t>(output_dim());
    evaluate(static_cast<size_t>(n), [&](size_t begin, size_t count, DecodeScratch& s) {
        float* xyt = s.field.xyt.data();
        for (size_t i = 0; i < count; ++i) {
            // k counts from the start of the window, not of the tile, so tiles need nothing from
            // each other. With width 5, off_c 10 and off_r 20, k = 12 is column 12 of row 22.
            const uint64_t k = begin + i;
            const double col = static_cast<double>(off_c) + static_cast<double>(k % w);
            const double row = static_cast<double>(off_r) + static_cast<double>(k / w);
            xyt[3 * i] = pixel_centre(col, div_w);
            xyt[3 * i + 1] = pixel_centre(row, div_h);
            xyt[3 * i + 2] = t;
        }
        m_field.forward_tile(m_params.data(), m_mlp, count, s.field, out + begin * out_dim, out_dim);
    });
}

}  // namespace klvr::engine
