/*
 * Evaluates the model for one tile of points: hash grids turn coordinates into features, and a
 * small MLP turns the features into outputs. The MLP runs on a padded, transposed copy of its
 * weights made once by pack_mlp, whereas the grids read the flat parameter array at offsets the
 * Field constructor takes from the model layout. prepare_scratch must have sized the scratch for
 * at least the tile's point count before forward_tile runs, and the caller writes the coordinates
 * into it in between.
 */
#include "klvr/engine/field.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "klvr/engine/gemm.h"

namespace klvr::engine {
namespace {

size_t round16(int x) { return static_cast<size_t>(pad16(x)); }

// A row of a few outputs: fixed-size moves, not a library call per point.
inline void copy_row(const float* src, size_t n, float* dst) {
    // For n = 7 this moves 4, then 2, then 1 floats.
    size_t c = 0;
    for (; c + 4 <= n; c += 4) std::memcpy(dst + c, src + c, 4 * sizeof(float));
    if (c + 2 <= n) {
        std::memcpy(dst + c, src + c, 2 * sizeof(float));
        c += 2;
    }
    if (c < n) dst[c] = src[c];
}

}  // namespace

// Two passes: the first fixes each layer's padded size and offset, so that the data is sized once
// before the second fills it. Each layer's offset counts from weights, so the caller passes the
// start of the decoder's block. An existing p may be repacked.
void pack_mlp_into(const MlpLayout& layout, const float* weights, PackedMlp& p) {
    p.layers.clear();
    p.max_width = 0;
    size_t total = 0;
    for (const auto& l : layout.layers) {
        PackedMlp::Layer q{round16(l.cols), round16(l.n_out),
                           total};
        total += q.k * q.m;
        p.max_width = std::max({p.max_width, q.m, q.k});
        p.layers.push_back(q);
    }
    // The zeros matter: the copy below writes only real weights, so padded inputs add nothing and
    // padded outputs come out as 0.
    p.data.assign(total, 0.0f);
    for (size_t i = 0; i < layout.layers.size(); ++i) {
        const auto& l = layout.layers[i];
        const auto& q = p.layers[i];
        const float* w = weights + l.offset;
        float* dst = p.data.data() + q.offset;
        for (int r = 0; r < l.n_out; ++r) {
            for (int c = 0; c < l.cols; ++c) {
                // Transposes from one row per output to one row per input, the layout in which
                // gemm adds an input's contribution to all outputs at once. With l.cols = 3 and
                // q.m = 16, the weight for output 1 and input 2 moves from index 5 to index 33.
                dst[static_cast<size_t>(c) * q.m + static_cast<size_t>(r)] =
                    w[static_cast<size_t>(r) * static_cast<size_t>(l.cols) + static_cast<size_t>(c)];
            }
        }
    }
}

PackedMlp pack_mlp(const MlpLayout& layout, const float* weights) {
    PackedMlp p;
    pack_mlp_into(layout, weights, p);
    return p;
}

// act_a and act_b each need n * max_width floats. Only n_outputs floats per point reach out, so
// padding never spills into a neighbouring row.
void mlp_forward_tile(const MlpLayout& layout, const PackedMlp& packed, const float* x,
                      size_t ldx, size_t n, float* act_a, float* act_b, float* out,
                      size_t ldout, const uint32_t* rows) {
    // Rows go through every layer in small blocks, so a block's activations stay in L1.
    constexpr size_t kRowBlock = 48;
    const size_t ld = packed.max_width;
    const size_t n_layers = packed.layers.size();
    const size_t n_out = static_cast<size_t>(layout.n_outputs);
    // The last layer computes only the output columns, rounded to the kernel's column block.
    const size_t m_last = (n_out + kGemmColumnBlock - 1) / kGemmColumnBlock * kGemmColumnBlock;
    for (size_t r0 = 0; r0 < n; r0 += kRowBlock) {
        const size_t block = std::min(kRowBlock, n - r0);
        const float* in = x + r0 * ldx;
        size_t ld_in = ldx;
        float* bufs[2] = {act_a + r0 * ld, act_b + r0 * ld};
        for (size_t i = 0; i < n_layers; ++i) {
            const auto& q = packed.layers[i];
            const bool last = i + 1 == n_layers;
            // Layers alternate between the two buffers, so a layer never overwrites the
            // activations it is still reading.
            float* dst = bufs[i & 1];
            gemm_rows(in, ld_in, block, q.k, packed.data.data() + q.offset, q.m,
                      last ? std::min(q.m, m_last) : q.m, dst, ld, !last);
            in = dst;
            ld_in = ld;
        }
        for (size_t r = 0; r < block; ++r) {
            // rows, when given, holds the destination row of each point in the tile; without it
            // points keep their order.
            const size_t dst = rows ? rows[r0 + r] : r0 + r;
            copy_row(in + r * ld_in, n_out, out + dst * ldout);
        }
    }
}

Field::Field(const ModelConfig& config) : m_config(config), m_layout(model_layout(config)) {
    if (config.latent()) {
        throw std::invalid_argument("the engine evaluates the \"hash3d\" temporal branch only, not \"latent\"");
    }
    const WeightComponent* spatial = m_layout.find(kSpatialComponent);
    m_spatial = HashGrid(spatial->grid, spatial->levels);
    m_spatial_offset = spatial->offset;
    // Set first as a fallback, then replaced below if the model has the component.
    m_phenology_offset = spatial->offset + spatial->size;  // where it would start: the decoder's offset
    if (const WeightComponent* p = m_layout.find(kPhenologyComponent)) {
        m_phenology = HashGrid(p->grid, p->levels);
        m_phenology_offset = p->offset;
    }
    m_decoder_offset = m_layout.find(kDecoderComponent)->offset;
}

void Field::prepare_scratch(FieldScratch& s, size_t tile) const {
    // An unchanged size returns with old contents in place. That is sound because coordinates and
    // activations are rewritten for each tile, and the columns of ones in features are not touched
    // by the encoders.
    if (s.tile == tile) return;
    const MlpLayout& m = mlp();
    // Must be no less than the packed max_width, which mlp_forward_tile uses as the row stride of
    // both activation buffers.
    const size_t width = std::max(round16(m.n_inputs), round16(std::max(m.width, m.n_outputs)));
    s.xyt.assign(tile * 3, 0.0f);
    s.coarse.assign(m_config.has_phenology() ? tile * 3 : 0, 0.0f);
    s.features.assign(tile * static_cast<size_t>(mlp().n_inputs), 1.0f);
    s.act_a.assign(tile * width, 0.0f);
    s.act_b.assign(tile * width, 0.0f);
    s.tile = tile;
}

// A feature row holds the spatial outputs, then the phenology outputs if present, then padding. ld
// is the full row length, so each encoder fills its own columns and skips the rest.
void Field::encode_tile(const float* params, size_t n, FieldScratch& s) const {
    const size_t ld = static_cast<size_t>(mlp().n_inputs);
    float* f = s.features.data();
    m_spatial.encode(params + spatial_offset(), s.xyt.data(), 3, n, f, ld);
    size_t used = static_cast<size_t>(m_spatial.output_dim());
    if (m_config.has_phenology()) {
        const float k = m_config.spatial_scale;
        // Only the two spatial coordinates are scaled; the time passes through unchanged. The
        // scaled copy goes to coarse so that xyt stays as the caller wrote it.
        for (size_t i = 0; i < n; ++i) {
            s.coarse[3 * i] = s.xyt[3 * i] * k;
            s.coarse[3 * i + 1] = s.xyt[3 * i + 1] * k;
            s.coarse[3 * i + 2] = s.xyt[3 * i + 2];
        }
        m_phenology.encode(params + phenology_offset(), s.coarse.data(), 3, n, f + used, ld);
        used += static_cast<size_t>(m_phenology.output_dim());
    }
    // The padding columns stay 1.0 from prepare_scratch: their weights are the only bias.
}

// params and packed must come from the same weights: the first supplies the grid tables, the
// second the decoder layers.
void Field::forward_tile(const float* params, const PackedMlp& packed, size_t n, FieldScratch& s,
                         float* out, size_t ldout, const uint32_t* rows) const {
    encode_tile(params, n, s);
    mlp_forward_tile(mlp(), packed, s.features.data(), static_cast<size_t>(mlp().n_inputs), n,
                     s.act_a.data(), s.act_b.data(), out, ldout, rows);
}

}  // namespace klvr::engine
