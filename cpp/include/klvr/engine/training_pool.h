#pragma once
/// Host-resident training pools: samples named by a global index into a (frame, row, column)
/// raster cube, with their targets, from which training batches are drawn without any
/// per-step array from the caller. Coordinates are generated from the index.

#include <cstddef>
#include <cstdint>

#include "klvr/util/half.h"
#include <vector>

namespace klvr::engine {

/// One pool of indexed samples.
struct IndexedPool {
    std::vector<uint32_t> indices;
    std::vector<uint16_t> targets_f16;  ///< binary16 targets, sample-major (when f16)
    std::vector<float> targets_f32;     ///< float32 targets, sample-major (when not f16)
    bool f16 = true;
    std::vector<float> times;           ///< normalised time of each frame
    uint64_t spatial_size = 0;          ///< pixels per frame
    uint64_t grid_width = 0;            ///< columns per row
    uint64_t grid_height = 0;           ///< rows per frame
    std::vector<float> cdf;             ///< cumulative importance, one entry per sample, or empty

    size_t size() const { return indices.size(); }
    /// Sample `i`'s normalised (x, y, t) and its `n_out` target values.
    void sample(size_t i, int n_out, float* coord, float* target) const;
    /// Asks for the lines sample(i, n_out, ...) reads.
    void prefetch(size_t i, int n_out) const {
        __builtin_prefetch(indices.data() + i);
        const size_t base = i * static_cast<size_t>(n_out);
        if (f16) {
            __builtin_prefetch(targets_f16.data() + base);
            __builtin_prefetch(targets_f16.data() + base + n_out - 1);
        } else {
            __builtin_prefetch(targets_f32.data() + base);
            __builtin_prefetch(targets_f32.data() + base + n_out - 1);
        }
    }
};

/// Checks and copies one indexed pool. `target_words` hold the targets packed as binary16
/// pairs (low half first) when `f16`, else float32 bit patterns; `n_out` values per sample.
/// Throws std::invalid_argument (std::out_of_range for an index past the frames) naming the
/// offending argument.
IndexedPool make_indexed_pool(const uint32_t* indices, size_t n_indices, const uint32_t* target_words,
                              size_t n_words, bool f16, const float* times, size_t n_times,
                              int64_t spatial_size, int64_t grid_width, int n_out);

/// Validates a cumulative importance distribution for a pool of `pool_size` samples.
void check_pool_cdf(const float* cdf, size_t n, size_t pool_size);

using util::half_to_float;

}  // namespace klvr::engine
