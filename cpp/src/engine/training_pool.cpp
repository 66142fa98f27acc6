#include "klvr/engine/training_pool.h"

#include "klvr/engine/cell_coords.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace klvr::engine {

void IndexedPool::sample(size_t i, int n_out, float* coord, float* target) const {
    const uint8_t* r = records.data() + i * record_bytes;
    uint32_t stored;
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

IndexedPool make_indexed_pool(const uint32_t* indices, size_t n_indices, const uint32_t* target_words,
                              size_t n_words, bool f16, const float* times, size_t n_times,
                              int64_t spatial_size, int64_t grid_width, int n_out) {
    if (spatial_size <= 0) {
        throw std::invalid_argument("spatial_size must be positive, got " + std::to_string(spatial_size));
    }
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
    const uint64_t expected_words = f16 ? (n_values + 1) / 2 : n_values;
    if (n_words != expected_words) {
        throw std::invalid_argument("target_words has " + std::to_string(n_words) + " words, expected " +
                                    std::to_string(expected_words) + " for " +
                                    std::to_string(n_indices) + " samples of " + std::to_string(n_out) +
                                    (f16 ? " float16 values" : " float32 values"));
    }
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

void check_pool_cdf(const float* cdf, size_t n, size_t pool_size) {
    if (n != pool_size) {
        throw std::invalid_argument("cdf has " + std::to_string(n) + " entries, expected one per pool sample (" +
                                    std::to_string(pool_size) + ")");
    }
    float previous = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        if (!std::isfinite(cdf[i]) || cdf[i] < previous) {
            throw std::invalid_argument("cdf must be finite and non-decreasing from 0; entry " +
                                        std::to_string(i) + " is " + std::to_string(cdf[i]));
        }
        previous = cdf[i];
    }
    if (n && !(previous > 0.0f)) throw std::invalid_argument("cdf must end above 0");
}

}  // namespace klvr::engine
