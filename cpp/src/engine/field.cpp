#include "klvr/engine/field.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "klvr/engine/gemm.h"

namespace klvr::engine {
namespace {

size_t round16(size_t x) { return (x + 15) / 16 * 16; }

}  // namespace

MlpLayout mlp_layout(int n_input_dims, int width, int n_output_dims, int n_hidden) {
    if (n_input_dims < 1 || width < 1 || n_output_dims < 1 || n_hidden < 0) {
        throw std::invalid_argument("MLP sizes must be positive");
    }
    MlpLayout m;
    m.n_inputs = pad16(n_input_dims);
    m.width = width;
    m.n_outputs = n_output_dims;
    const int n_layers = n_hidden + 1;
    uint64_t offset = 0;
    for (int i = 0; i < n_layers; ++i) {
        MlpLayout::Layer l{};
        const bool last = i == n_layers - 1;
        if (i == 0) {
            l.rows = width;
            l.cols = m.n_inputs;
        } else if (last) {
            l.rows = pad16(n_output_dims);
            l.cols = width;
        } else {
            l.rows = width;
            l.cols = width;
        }
        l.n_out = last ? n_output_dims : width;
        if (l.n_out > l.rows) {
            throw std::invalid_argument("MLP output width " + std::to_string(l.n_out) +
                                        " exceeds its stored block of " + std::to_string(l.rows) +
                                        " rows");
        }
        l.offset = offset;
        offset += static_cast<uint64_t>(l.rows) * static_cast<uint64_t>(l.cols);
        m.layers.push_back(l);
    }
    m.n_params = offset;
    return m;
}

PackedMlp pack_mlp(const MlpLayout& layout, const float* weights) {
    PackedMlp p;
    size_t total = 0;
    for (const auto& l : layout.layers) {
        PackedMlp::Layer q{round16(static_cast<size_t>(l.cols)), round16(static_cast<size_t>(l.n_out)),
                           total};
        total += q.k * q.m;
        p.max_width = std::max({p.max_width, q.m, q.k});
        p.layers.push_back(q);
    }
    p.data.assign(total, 0.0f);
    for (size_t i = 0; i < layout.layers.size(); ++i) {
        const auto& l = layout.layers[i];
        const auto& q = p.layers[i];
        const float* w = weights + l.offset;
        float* dst = p.data.data() + q.offset;
        for (int r = 0; r < l.n_out; ++r) {
            for (int c = 0; c < l.cols; ++c) {
                dst[static_cast<size_t>(c) * q.m + static_cast<size_t>(r)] =
                    w[static_cast<size_t>(r) * static_cast<size_t>(l.cols) + static_cast<size_t>(c)];
            }
        }
    }
    return p;
}

void mlp_forward_tile(const MlpLayout& layout, const PackedMlp& packed, const float* x,
                      size_t ldx, size_t n, float* act_a, float* act_b, float* out,
                      size_t ldout) {
    // Rows go through every layer in small blocks, so a block's activations stay in L1.
    constexpr size_t kRowBlock = 48;
    const size_t ld = packed.max_width;
    const size_t n_layers = packed.layers.size();
    const size_t n_out = static_cast<size_t>(layout.n_outputs);
    // The last layer computes only the output columns, rounded to the kernel's column block.
    const size_t m_last = (n_out + kGemmColumnBlock - 1) / kGemmColumnBlock * kGemmColumnBlock;
    for (size_t r0 = 0; r0 < n; r0 += kRowBlock) {
        const size_t rows = std::min(kRowBlock, n - r0);
        const float* in = x + r0 * ldx;
        size_t ld_in = ldx;
        float* bufs[2] = {act_a + r0 * ld, act_b + r0 * ld};
        for (size_t i = 0; i < n_layers; ++i) {
            const auto& q = packed.layers[i];
            const bool last = i + 1 == n_layers;
            float* dst = bufs[i & 1];
            gemm_rows(in, ld_in, rows, q.k, packed.data.data() + q.offset, q.m,
                      last ? std::min(q.m, m_last) : q.m, dst, ld, !last);
            in = dst;
            ld_in = ld;
        }
        for (size_t r = 0; r < rows; ++r) {
            std::copy(in + r * ld_in, in + r * ld_in + n_out, out + (r0 + r) * ldout);
        }
    }
}

Field::Field(const ModelConfig& config)
    : m_config(config), m_spatial([&] {
          GridConfig g = config.spatial;
          g.dim = 2;
          return HashGrid(g);
      }()) {
    if (!config.disable_temporal) {
        GridConfig g = config.temporal;
        g.dim = 3;
        m_temporal = HashGrid(g);
    }
    m_mlp = mlp_layout(config.decoder_in_dim(), config.decoder_hidden, config.output_dim(),
                       config.n_hidden_layers);
    m_decoder_offset = m_spatial.n_params() + (config.disable_temporal ? 0 : m_temporal.n_params());
    m_n_params = m_decoder_offset + m_mlp.n_params;
}

void Field::prepare_scratch(FieldScratch& s, size_t tile) const {
    if (s.tile == tile) return;
    const size_t width = std::max<size_t>(round16(static_cast<size_t>(m_mlp.n_inputs)),
                                          round16(static_cast<size_t>(std::max(m_mlp.width, m_mlp.n_outputs))));
    s.xyt.assign(tile * 3, 0.0f);
    s.coarse.assign(m_config.disable_temporal ? 0 : tile * 3, 0.0f);
    s.features.assign(tile * static_cast<size_t>(m_mlp.n_inputs), 1.0f);
    s.act_a.assign(tile * width, 0.0f);
    s.act_b.assign(tile * width, 0.0f);
    s.tile = tile;
}

void Field::encode_tile(const float* params, size_t n, FieldScratch& s) const {
    const size_t ld = static_cast<size_t>(m_mlp.n_inputs);
    float* f = s.features.data();
    m_spatial.encode(params + spatial_offset(), s.xyt.data(), 3, n, f, ld);
    size_t used = static_cast<size_t>(m_spatial.output_dim());
    if (!m_config.disable_temporal) {
        const float k = m_config.spatial_scale;
        for (size_t i = 0; i < n; ++i) {
            s.coarse[3 * i] = s.xyt[3 * i] * k;
            s.coarse[3 * i + 1] = s.xyt[3 * i + 1] * k;
            s.coarse[3 * i + 2] = s.xyt[3 * i + 2];
        }
        m_temporal.encode(params + temporal_offset(), s.coarse.data(), 3, n, f + used, ld);
        used += static_cast<size_t>(m_temporal.output_dim());
    }
    // The padding columns stay 1.0 from prepare_scratch: their weights are the only bias.
}

void Field::forward_tile(const float* params, const PackedMlp& mlp, size_t n, FieldScratch& s,
                         float* out, size_t ldout) const {
    encode_tile(params, n, s);
    mlp_forward_tile(m_mlp, mlp, s.features.data(), static_cast<size_t>(m_mlp.n_inputs), n,
                     s.act_a.data(), s.act_b.data(), out, ldout);
}

}  // namespace klvr::engine
