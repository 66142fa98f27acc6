#pragma once
/// Multiresolution hash-grid encoding over a flat parameter table: per-level cell lookup,
/// corner indices (coherent prime hash or dense index, reduced modulo the level's table) and
/// multilinear corner weights. Forward and backward passes share these routines, so a
/// trainer's gradients land on exactly the elements the decoder reads.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "klvr/engine/grid_layout.h"
#include "klvr/engine/model_config.h"

namespace klvr::engine {

/// Largest grid dimension the engine evaluates (spatial 2, space-time 3).
inline constexpr int kMaxEngineGridDim = 3;

/// float -> int64 as x86 converts it: out-of-range and NaN give INT64_MIN, as the PyTorch
/// form's conversion does on this platform, without undefined behaviour.
inline int64_t to_int64(float v) {
    if (!(std::fabs(v) < 9.2e18f)) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

/// One level as the inner loops need it.
struct LevelParams {
    float scale;        ///< level scale rounded to float32
    int64_t resolution;
    uint64_t size;      ///< table entries
    bool hashed;
    uint64_t offset;    ///< first table element of the level
};

/// Table entry of integer vertex c on a level (before the feature stride).
template <int D>
inline uint64_t grid_entry(const LevelParams& lv, const int64_t* c) {
    if (lv.hashed) {
        uint32_t h = 0;
        for (int d = 0; d < D; ++d) h ^= static_cast<uint32_t>(c[d]) * kHashPrimes[d];
        // A hashed level's table is the full budget, a power of two.
        return static_cast<uint64_t>(h) & (lv.size - 1);
    }
    // Dense index with wrap-around of two's-complement arithmetic, then the floor modulo.
    uint64_t idx = static_cast<uint64_t>(c[0]);
    uint64_t stride = 1;
    for (int d = 1; d < D; ++d) {
        stride *= static_cast<uint64_t>(lv.resolution);
        idx += static_cast<uint64_t>(c[d]) * stride;
    }
    if (idx < lv.size) return idx;  // every vertex inside the grid
    const int64_t s = static_cast<int64_t>(idx);
    const int64_t t = static_cast<int64_t>(lv.size);
    int64_t m = s % t;
    if (m < 0) m += t;
    return static_cast<uint64_t>(m);
}

/// floor() without a library call on the baseline instruction set; exact for every float
/// (values of magnitude 2^23 and above, infinities and NaN are their own floor).
inline float floor_f32(float x) {
    if (!(std::fabs(x) < 8388608.0f)) return x;
    const float t = static_cast<float>(static_cast<int32_t>(x));
    return t > x ? t - 1.0f : t;
}

/// The 2^D corners of the cell holding `pos` on one level: table element of feature 0 of each
/// corner and its multilinear weight. Corner k lies at bit d of k along axis d.
template <int D>
inline void grid_corners(const LevelParams& lv, int n_features, const float* pos,
                         uint64_t* element, float* weight) {
    int64_t lower[D];
    float frac[D];
    for (int d = 0; d < D; ++d) {
        const float scaled = pos[d] * lv.scale + 0.5f;  // product rounded, then the offset
        const float fl = floor_f32(scaled);
        frac[d] = scaled - fl;
        lower[d] = to_int64(fl);
    }
    for (int k = 0; k < (1 << D); ++k) {
        int64_t c[D];
        float w = 1.0f;
        for (int d = 0; d < D; ++d) {
            const bool up = (k >> d) & 1;
            c[d] = lower[d] + (up ? 1 : 0);
            w = d == 0 ? (up ? frac[d] : 1.0f - frac[d]) : w * (up ? frac[d] : 1.0f - frac[d]);
        }
        element[k] = lv.offset + grid_entry<D>(lv, c) * static_cast<uint64_t>(n_features);
        weight[k] = w;
    }
}

/// One hash grid: its layout and the encoding of point tiles over its table.
class HashGrid {
public:
    HashGrid() = default;
    explicit HashGrid(const GridConfig& config);
    /// With the layout grid_layout gave for `config`.
    HashGrid(const GridConfig& config, const GridLayout& layout);

    int dim() const { return m_dim; }
    int n_levels() const { return static_cast<int>(m_levels.size()); }
    int n_features_per_level() const { return m_n_features; }
    int output_dim() const { return n_levels() * m_n_features; }
    uint64_t n_params() const { return m_n_params; }
    const std::vector<LevelParams>& levels() const { return m_levels; }

    /// Features of n points: positions pos[i * pos_stride + d], features written to
    /// out[i * out_stride + l * F + f]; table is this grid's n_params() floats. Runs the
    /// active kernel set (klvr/engine/kernels.h); every variant gives identical results.
    void encode(const float* table, const float* pos, size_t pos_stride, size_t n, float* out,
                size_t out_stride) const;

    /// Backward of encode for one level: adds, for each of the n points in order, its feature
    /// gradient grad_features[i * F + f] times each corner's weight onto that corner's entry
    /// of `grad` (a buffer laid out as the table). Points whose gradient is all zero add
    /// nothing. Levels own disjoint ranges of `grad`, so callers may run levels in parallel;
    /// only the elements in [first, end) are written, so calls on disjoint ranges of one level
    /// may run in parallel too, with the sums of one call over the whole level. The sums are
    /// the same in every kernel variant. std::out_of_range for a bad level,
    /// std::invalid_argument for a range that starts inside an entry.
    void scatter_level(int level, const float* grad_features, const float* pos, size_t pos_stride, size_t n,
                       float* grad, uint64_t first = 0, uint64_t end = UINT64_MAX) const;

private:
    int m_dim = 0;
    int m_n_features = 0;
    uint64_t m_n_params = 0;
    std::vector<LevelParams> m_levels;
};

}  // namespace klvr::engine
