/*
 * Packs training samples into fixed-size records, each a 32-bit index followed by the sample's
 * target values as float16 or float32, and reads or writes them back. One builder takes an index
 * list with its frame times and grid; the other collects the valid rows of a dense array in
 * parallel. Both reject non-finite targets up front, and sampling relies on that instead of
 * checking again. The masked builder sets neither times nor grid sizes, which sampling needs, so
 * these must come from elsewhere. The cumulative table is validated separately against the pool
 * size.
 */
#include "klvr/engine/training_pool.h"

#include "klvr/engine/cell_coords.h"
#include "klvr/util/parallel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace klvr::engine {

// Splits the stored index into frame, row and column. With spatial_size 12 and grid_width 4, index
// 30 gives frame 2 and pixel 6, so row 1 and column 2. Neither i nor the frame is checked here: i
// must be below n_samples, and make_indexed_pool has already bounded the index.
void IndexedPool::sample(size_t i, int n_out, float* coord, float* target) const {
    const uint8_t* r = records.data() + i * record_bytes;
    uint32_t stored;
    // Records are packed without padding, so fields can be unaligned: three float16 targets make
    // 10-byte records, and the second starts at byte 10. Hence memcpy rather than a pointer cast.
    std::memcpy(&stored, r, sizeof stored);
    const uint64_t index = stored;
    const uint64_t frame = index / spatial_size;
    const uint64_t pixel = index % spatial_size;
    const uint64_t row = pixel / grid_width;
    const uint64_t col = pixel % grid_width;
    coord[0] = pixel_centre(static_cast<double>(col), static_cast<double>(grid_width));
    coord[1] = pixel_centre(static_cast<double>(row), static_cast<double>(grid_height));
    coord[2] = times[frame];
    const uint8_t* values = r + sizeof stored;
    if (f16) {
        for (int j = 0; j < n_out; ++j) {
            uint16_t h;
            std::memcpy(&h, values + 2 * j, sizeof h);
            target[j] = half_to_float(h);
        }
    } else {
        std::memcpy(target, values, sizeof(float) * static_cast<size_t>(n_out));
    }
}

// Validates every input before allocating the records, so a failure throws and returns no pool.
// Indices may repeat and come in any order; each one becomes its own record in input order.
IndexedPool make_indexed_pool(const uint32_t* indices, size_t n_indices, const uint32_t* target_words,
                              size_t n_words, bool f16, const float* times, size_t n_times,
                              int64_t spatial_size, int64_t grid_width, int n_out) {
    if (spatial_size <= 0) {
        throw std::invalid_argument("spatial_size must be positive, got " + std::to_string(spatial_size));
    }
    // Divisibility makes grid_height exact, so each pixel below spatial_size falls in a full row.
    if (grid_width <= 0 || spatial_size % grid_width != 0) {
        throw std::invalid_argument("grid_width must be a positive divisor of spatial_size " +
                                    std::to_string(spatial_size) + ", got " +
                                    std::to_string(grid_width));
    }
    if (n_times == 0) throw std::invalid_argument("times must hold at least one frame");
    for (size_t f = 0; f < n_times; ++f) {
        if (!std::isfinite(times[f])) {
            throw std::invalid_argument("times[" + std::to_string(f) + "] is not finite");
        }
    }
    const uint64_t n_values = static_cast<uint64_t>(n_indices) * static_cast<uint64_t>(n_out);
    // Two float16 values share a word, and an odd count leaves the last high half unused: 5 values
    // need 3 words.
    const uint64_t expected_words = f16 ? (n_values + 1) / 2 : n_values;
    if (n_words != expected_words) {
        throw std::invalid_argument("target_words has " + std::to_string(n_words) + " words, expected " +
                                    std::to_string(expected_words) + " for " +
                                    std::to_string(n_indices) + " samples of " + std::to_string(n_out) +
                                    (f16 ? " float16 values" : " float32 values"));
    }
    // This bound keeps times[frame] in range when sampling. With spatial_size 12 and 3 frames the
    // limit is 36, as index 36 would name frame 3.
    const uint64_t limit = static_cast<uint64_t>(spatial_size) * n_times;
    for (size_t i = 0; i < n_indices; ++i) {
        if (indices[i] >= limit) {
            throw std::out_of_range("indices[" + std::to_string(i) + "] = " + std::to_string(indices[i]) +
                                    " names frame " + std::to_string(indices[i] / spatial_size) +
                                    ", but times has " + std::to_string(n_times) + " frames");
        }
    }
    // Targets are checked once here, so pool steps need no check per batch.
    for (uint64_t k = 0; k < n_values; ++k) {
        // For float16, even k sits in the low half of word k / 2 and odd k in the high half, so k
        // = 3 reads the high half of word 1. Exponent bits that are all ones mark an infinity or
        // NaN in both formats.
        const uint32_t w = target_words[f16 ? k / 2 : k];
        const bool finite = f16 ? ((((k % 2) ? (w >> 16) : w) & 0x7c00u) != 0x7c00u) : ((w & 0x7f800000u) != 0x7f800000u);
        if (!finite) {
            throw std::invalid_argument("target value " + std::to_string(k % n_out) + " of sample " +
                                        std::to_string(k / n_out) + " is not finite");
        }
    }
    IndexedPool pool;
    pool.f16 = f16;
    pool.n_samples = n_indices;
    const size_t value_bytes = f16 ? sizeof(uint16_t) : sizeof(float);
    pool.record_bytes = sizeof(uint32_t) + value_bytes * static_cast<size_t>(n_out);
    pool.records.resize(n_indices * pool.record_bytes);
    for (size_t i = 0; i < n_indices; ++i) {
        uint8_t* r = pool.records.data() + i * pool.record_bytes;
        std::memcpy(r, indices + i, sizeof(uint32_t));
        r += sizeof(uint32_t);
        for (size_t j = 0; j < static_cast<size_t>(n_out); ++j) {
            const uint64_t k = static_cast<uint64_t>(i) * static_cast<uint64_t>(n_out) + j;
            // The halves are unpacked here because a record holds its own values contiguously,
            // while in the source words a sample may start in the middle of a word when n_out is
            // odd.
            if (f16) {
                const uint32_t w = target_words[k / 2];
                const uint16_t h = static_cast<uint16_t>((k % 2) ? (w >> 16) : (w & 0xffffu));
                std::memcpy(r + 2 * j, &h, sizeof h);
            } else {
                std::memcpy(r + 4 * j, target_words + k, sizeof(uint32_t));
            }
        }
    }
    pool.times.assign(times, times + n_times);
    pool.spatial_size = static_cast<uint64_t>(spatial_size);
    pool.grid_width = static_cast<uint64_t>(grid_width);
    pool.grid_height = static_cast<uint64_t>(spatial_size / grid_width);
    return pool;
}

namespace {

// Rows per block of the parallel pool passes.
constexpr size_t kPoolBlock = 65536;

}  // namespace

void fill_masked_pool(IndexedPool& pool, const void* values, const bool* valid, size_t n_rows, int n_out) {
    const size_t nb = util::block_count(n_rows, kPoolBlock);
    std::vector<size_t> first(nb + 1, 0);
    // per block the first non-finite target (row * n_out + column), or SIZE_MAX
    std::vector<size_t> bad(nb, SIZE_MAX);
    util::for_blocks(n_rows, kPoolBlock, [&](size_t b, size_t lo, size_t hi) {
        first[b + 1] = static_cast<size_t>(std::count(valid + lo, valid + hi, true));
    });
    // The running sum turns counts into start positions. Counts 3, 0, 5 give first = 0, 3, 3, 8:
    // block 2 starts at record 3 and the pool holds 8 samples. Blocks therefore write disjoint
    // ranges and need no lock.
    for (size_t b = 0; b < nb; ++b) first[b + 1] += first[b];
    const size_t value_bytes = pool.f16 ? sizeof(uint16_t) : sizeof(float);
    const size_t row_bytes = value_bytes * static_cast<size_t>(n_out);
    pool.n_samples = first[nb];
    pool.record_bytes = sizeof(uint32_t) + row_bytes;
    pool.records.resize(pool.n_samples * pool.record_bytes);
    uint8_t* records = pool.records.data();
    const bool f16 = pool.f16;
    util::for_blocks(n_rows, kPoolBlock, [&](size_t b, size_t lo, size_t hi) {
        uint8_t* rec = records + first[b] * pool.record_bytes;
        for (size_t r = lo; r < hi; ++r) {
            // Masked rows are skipped before the finite check, so they may hold NaN.
            if (!valid[r]) continue;
            for (int j = 0; j < n_out; ++j) {
                const size_t at = r * n_out + j;
                const bool finite = f16 ? (static_cast<const uint16_t*>(values)[at] & 0x7c00u) != 0x7c00u
                                        : std::isfinite(static_cast<const float*>(values)[at]);
                // Ends this block only; the others carry on, and the error is raised after the
                // parallel pass.
                if (!finite) {
                    bad[b] = at;
                    return;
                }
            }
            const auto index = static_cast<uint32_t>(r);
            std::memcpy(rec, &index, sizeof index);
            std::memcpy(rec + sizeof index, static_cast<const uint8_t*>(values) + r * row_bytes, row_bytes);
            rec += pool.record_bytes;
        }
    });
    // Scanning the blocks in order reports the lowest bad row, so the message does not depend on
    // scheduling.
    for (size_t b = 0; b < nb; ++b) {
        if (bad[b] != SIZE_MAX) {
            throw std::invalid_argument("target value " + std::to_string(bad[b] % n_out) + " of row " +
                                        std::to_string(bad[b] / n_out) + " is not finite");
        }
    }
}

// Inverse of fill_masked_pool: copies each sample's targets to the row its index names and leaves
// other rows untouched. Value bytes are copied as they are, so values must have the pool's float
// format.
void scatter_pool_targets(const IndexedPool& pool, void* values, size_t n_rows, int n_out) {
    const size_t row_bytes = (pool.f16 ? sizeof(uint16_t) : sizeof(float)) * static_cast<size_t>(n_out);
    if (pool.record_bytes != sizeof(uint32_t) + row_bytes) {
        throw std::invalid_argument("the pool holds " + std::to_string(pool.record_bytes - sizeof(uint32_t)) +
                                    " target bytes per sample, the rows " + std::to_string(row_bytes));
    }
    // All rows are checked before the first write, so a throw leaves values unchanged.
    for (size_t i = 0; i < pool.n_samples; ++i) {
        uint32_t row;
        std::memcpy(&row, pool.records.data() + i * pool.record_bytes, sizeof row);
        if (row >= n_rows) {
            throw std::out_of_range("pool sample " + std::to_string(i) + " names row " + std::to_string(row) +
                                    " of " + std::to_string(n_rows));
        }
    }
    util::for_blocks(pool.n_samples, kPoolBlock, [&](size_t, size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i) {
            const uint8_t* rec = pool.records.data() + i * pool.record_bytes;
            uint32_t row;
            std::memcpy(&row, rec, sizeof row);
            std::memcpy(static_cast<uint8_t*>(values) + row * row_bytes, rec + sizeof row, row_bytes);
        }
    });
}

// Accepts an unnormalised table: 0, 0.5, 0.5, 2 passes, and a repeated entry adds no weight for
// its sample. An empty table passes for an empty pool.
void check_pool_cdf(const float* cdf, size_t n, size_t pool_size) {
    if (n != pool_size) {
        throw std::invalid_argument("cdf has " + std::to_string(n) + " entries, expected one per pool sample (" +
                                    std::to_string(pool_size) + ")");
    }
    float previous = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        // The explicit finite test is needed because a NaN compares false with previous and would
        // slip through. Starting previous at 0 rejects a negative first entry.
        if (!std::isfinite(cdf[i]) || cdf[i] < previous) {
            throw std::invalid_argument("cdf must be finite and non-decreasing from 0; entry " +
                                        std::to_string(i) + " is " + std::to_string(cdf[i]));
        }
        previous = cdf[i];
    }
    if (n && !(previous > 0.0f)) throw std::invalid_argument("cdf must end above 0");
}

}  // namespace klvr::engine
