#pragma once
/// Host-resident training pools: samples named by a global index into a (frame, row, column)
/// raster cube, with their targets, from which training batches are drawn without any
/// per-step array from the caller. Coordinates are generated from the index.

#include <cstddef>
#include <cstdint>

#include "klvr/util/half.h"
#include "klvr/util/large_pages.h"
#include <vector>

namespace klvr::engine {

/// One pool of indexed samples.
struct IndexedPool {
    /// Per sample one record: its uint32 global index, then its targets (binary16 when f16,
    /// else float32), so that a random draw reads one line rather than one per array.
    util::LargePageVector<uint8_t> records;
    size_t record_bytes = 0;
    size_t n_samples = 0;
    bool f16 = true;
    std::vector<float> times;           ///< normalised time of each frame
    uint64_t spatial_size = 0;          ///< pixels per frame
    uint64_t grid_width = 0;            ///< columns per row
    uint64_t grid_height = 0;           ///< rows per frame
    std::vector<float> cdf;             ///< cumulative importance, one entry per sample, or empty

    size_t size() const { return n_samples; }
    /// Sample `i`'s normalised (x, y, t) and its `n_out` target values (the pool's own n_out).
    void sample(size_t i, int n_out, float* coord, float* target) const;
    /// Asks for the lines sample(i, ...) reads.
    void prefetch(size_t i) const {
        const uint8_t* r = records.data() + i * record_bytes;
        __builtin_prefetch(r);
        __builtin_prefetch(r + record_bytes - 1);
    }
};

/// Checks and copies one indexed pool. `target_words` hold the targets packed as binary16
/// pairs (low half first) when `f16`, else float32 bit patterns; `n_out` values per sample.
/// Throws std::invalid_argument (std::out_of_range for an index past the frames) naming the
/// offending argument.
IndexedPool make_indexed_pool(const uint32_t* indices, size_t n_indices, const uint32_t* target_words,
                              size_t n_words, bool f16, const float* times, size_t n_times,
                              int64_t spatial_size, int64_t grid_width, int n_out);

/// Fills `pool` (records sized here; grid and times as they are) with the rows of a dense
/// (n_rows x n_out) array, binary16 bits when pool.f16 else float32, that `valid` marks, each
/// named by its row index, in row order, on every core. Throws std::invalid_argument naming the
/// first non-finite target in row order.
void fill_masked_pool(IndexedPool& pool, const void* values, const bool* valid, size_t n_rows, int n_out);

/// Writes every sample's targets into its row of a dense (n_rows x n_out) array of the pool's
/// element type; other rows are left as they are. Throws std::out_of_range for a sample whose
/// row is past n_rows.
void scatter_pool_targets(const IndexedPool& pool, void* values, size_t n_rows, int n_out);

/// Validates a cumulative importance distribution for a pool of `pool_size` samples.
void check_pool_cdf(const float* cdf, size_t n, size_t pool_size);

using util::half_to_float;

}  // namespace klvr::engine
