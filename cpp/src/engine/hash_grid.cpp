#include "klvr/engine/hash_grid.h"

#include <algorithm>
#include <string>

namespace klvr::engine {
namespace {

// Points per pass: the index pass computes and prefetches the corners of this many points,
// so the gather pass finds their table lines in cache instead of waiting on each miss.
constexpr size_t kEncodeChunk = 32;

template <int D, int F>
void encode_fixed(const std::vector<LevelParams>& levels, int nf_runtime, const float* table,
                  const float* pos, size_t pos_stride, size_t n, float* out, size_t out_stride) {
    const int nf = F > 0 ? F : nf_runtime;
    constexpr int K = 1 << D;
    uint64_t element[kEncodeChunk * K];
    float weight[kEncodeChunk * K];
    for (size_t l = 0; l < levels.size(); ++l) {
        const LevelParams& lv = levels[l];
        float* o = out + l * static_cast<size_t>(nf);
        for (size_t b = 0; b < n; b += kEncodeChunk) {
            const size_t m = std::min(kEncodeChunk, n - b);
            for (size_t i = 0; i < m; ++i) {
                uint64_t* e = element + i * K;
                grid_corners<D>(lv, nf, pos + (b + i) * pos_stride, e, weight + i * K);
                for (int k = 0; k < K; ++k) __builtin_prefetch(table + e[k]);
            }
            for (size_t i = 0; i < m; ++i) {
                const uint64_t* e = element + i * K;
                const float* w = weight + i * K;
                float* oi = o + (b + i) * out_stride;
                for (int f = 0; f < nf; ++f) {
                    float acc = table[e[0] + f] * w[0];
                    for (int k = 1; k < K; ++k) acc += table[e[k] + f] * w[k];
                    oi[f] = acc;
                }
            }
        }
    }
}

template <int D>
void encode_dim(const std::vector<LevelParams>& levels, int nf, const float* table,
                const float* pos, size_t pos_stride, size_t n, float* out, size_t out_stride) {
    switch (nf) {
        case 1: return encode_fixed<D, 1>(levels, nf, table, pos, pos_stride, n, out, out_stride);
        case 2: return encode_fixed<D, 2>(levels, nf, table, pos, pos_stride, n, out, out_stride);
        case 4: return encode_fixed<D, 4>(levels, nf, table, pos, pos_stride, n, out, out_stride);
        case 8: return encode_fixed<D, 8>(levels, nf, table, pos, pos_stride, n, out, out_stride);
        default: return encode_fixed<D, 0>(levels, nf, table, pos, pos_stride, n, out, out_stride);
    }
}

}  // namespace

HashGrid::HashGrid(const GridConfig& config) {
    if (config.dim < 1 || config.dim > kMaxEngineGridDim) {
        throw std::invalid_argument("hash grid dimension " + std::to_string(config.dim) +
                                    " is outside 1 to " + std::to_string(kMaxEngineGridDim));
    }
    const GridLayout layout =
        grid_layout(config.dim, config.n_levels, config.n_features_per_level,
                    config.log2_hashmap_size, config.base_resolution, config.per_level_scale);
    m_dim = config.dim;
    m_n_features = config.n_features_per_level;
    m_n_params = layout.n_params;
    m_levels.reserve(layout.levels.size());
    for (const GridLevel& g : layout.levels) {
        m_levels.push_back(LevelParams{static_cast<float>(g.scale), g.resolution, g.size,
                                       g.hashed, g.offset});
    }
}

void HashGrid::encode(const float* table, const float* pos, size_t pos_stride, size_t n,
                      float* out, size_t out_stride) const {
    switch (m_dim) {
        case 1: return encode_dim<1>(m_levels, m_n_features, table, pos, pos_stride, n, out, out_stride);
        case 2: return encode_dim<2>(m_levels, m_n_features, table, pos, pos_stride, n, out, out_stride);
        case 3: return encode_dim<3>(m_levels, m_n_features, table, pos, pos_stride, n, out, out_stride);
        default: throw std::logic_error("hash grid without a dimension");
    }
}

}  // namespace klvr::engine
