#pragma once
/// Level layout of a multiresolution hash grid: the one routine every user of the layout calls
/// (both network forms, the engine, the trainer, the planner), so stored weights load the same
/// way on every machine.

#include <cstdint>
#include <vector>

namespace klvr::engine {

/// Hard limits on grid settings; settings come from containers, so they are bounded.
inline constexpr int kMaxGridDim = 7;          // number of hash primes
inline constexpr int kMaxGridLevels = 64;
inline constexpr int kMaxFeaturesPerLevel = 64;
inline constexpr int kMaxLog2HashmapSize = 30;
inline constexpr uint64_t kMaxGridParams = uint64_t{1} << 31;  // 8 GiB of float32

/// The hash primes of dimension 0, 1, ... (tiny-cuda-nn's).
inline constexpr uint32_t kHashPrimes[kMaxGridDim] = {1u,          2654435761u, 805459861u,
                                                      3674653429u, 2097192037u, 1434869437u,
                                                      2165219737u};

struct GridLevel {
    int64_t resolution;   ///< vertices per axis: ceil(raw)
    double scale;         ///< raw - 1: maps [0, 1] onto the level's grid
    uint64_t size;        ///< table entries: min(align8(res^dim), 2^log2_hashmap_size)
    bool hashed;          ///< size < res^dim
    uint64_t offset;      ///< first table element of the level (in floats)
};

struct GridLayout {
    std::vector<GridLevel> levels;
    uint64_t n_params = 0;  ///< table length in floats: sum of size * n_features_per_level
};

/// Smallest multiple of 8 that is not below x.
constexpr uint64_t align8(uint64_t x) { return (x + 7) / 8 * 8; }

/// The per-level single-precision resolution before the ceiling. Each step is the float32
/// rounding of the double-precision result (log2 and exp2 in double), so it is the correctly
/// rounded value on every machine.
double grid_level_raw_resolution(int level, double base_resolution, double per_level_scale);

/// Computes the layout; throws std::invalid_argument for settings outside the limits above.
GridLayout grid_layout(int dim, int n_levels, int n_features_per_level, int log2_hashmap_size,
                       double base_resolution, double per_level_scale);

}  // namespace klvr::engine
