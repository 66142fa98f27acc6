/*
 * Plans the table of a multi-level grid: for every level its resolution, its position scale, its
 * entry count, whether entries are hashed, and where its values start in one shared array. The
 * settings are checked first, because later shifts and casts rely on their ranges. Levels are then
 * laid out in order, each starting where the one before ended. A setting that cannot work throws
 * std::invalid_argument, so a caller never receives a partial layout.
 */
#include "klvr/engine/grid_layout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

namespace klvr::engine {
namespace {

float f32(double x) { return static_cast<float>(x); }

// Shortest text that reads back as x (std::to_string would print 1e-300 as 0.000000).
std::string shown_number(double x) {
    char buf[32];
    // Seventeen significant digits are enough for any finite double to read back exactly, so the
    // last pass needs no fallback. For 0.125 the loop stops at three digits.
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(buf, sizeof buf, "%.*g", digits, x);
        if (std::strtod(buf, nullptr) == x) break;
    }
    return buf;
}

void check_range(const char* name, long long value, long long lo, long long hi) {
    if (value < lo || value > hi) {
        throw std::invalid_argument(std::string("grid setting '") + name + "' is " +
                                    std::to_string(value) + ", expected " + std::to_string(lo) +
                                    " to " + std::to_string(hi));
    }
}

// res^dim, saturating at UINT64_MAX (any saturated value exceeds every allowed table size).
uint64_t saturating_pow(uint64_t base, int exp) {
    uint64_t r = 1;
    for (int i = 0; i < exp; ++i) {
        // Dividing before multiplying detects the overflow without causing it. With base 2^31 and
        // exp 3, r reaches 2^62, which is above the quotient, so the result saturates.
        if (base != 0 && r > std::numeric_limits<uint64_t>::max() / base) {
            return std::numeric_limits<uint64_t>::max();
        }
        r *= base;
    }
    return r;
}

}  // namespace

// Each step is rounded to float32, and the order matters because the caller takes the ceiling: a
// raw value a hair above 128 gives 129 and changes the table. Base 16, scale 2, level 3 gives
// exponent 3, growth 8 and raw 128.
double grid_level_raw_resolution(int level, double base_resolution, double per_level_scale) {
    const float scale = f32(per_level_scale);
    const float log2s = f32(std::log2(static_cast<double>(scale)));
    const float exponent = f32(static_cast<double>(f32(level)) * static_cast<double>(log2s));
    const float growth = f32(std::exp2(static_cast<double>(exponent)));
    const float raw = f32(static_cast<double>(growth) * static_cast<double>(f32(base_resolution)));
    return static_cast<double>(raw);
}

GridLayout grid_layout(int dim, int n_levels, int n_features_per_level, int log2_hashmap_size,
                       double base_resolution, double per_level_scale) {
    check_range("dim", dim, 1, kMaxGridDim);
    check_range("n_levels", n_levels, 1, kMaxGridLevels);
    check_range("n_features_per_level", n_features_per_level, 1, kMaxFeaturesPerLevel);
    check_range("log2_hashmap_size", log2_hashmap_size, 0, kMaxLog2HashmapSize);
    if (!std::isfinite(base_resolution) || base_resolution <= 0.0) {
        throw std::invalid_argument("grid setting 'base_resolution' is " +
                                    std::to_string(base_resolution) +
                                    ", expected a positive finite number");
    }
    if (!std::isfinite(per_level_scale) || per_level_scale <= 0.0) {
        throw std::invalid_argument("grid setting 'per_level_scale' is " +
                                    std::to_string(per_level_scale) +
                                    ", expected a positive finite number");
    }
    const uint64_t budget = uint64_t{1} << log2_hashmap_size;
    GridLayout layout;
    layout.levels.reserve(static_cast<size_t>(n_levels));
    uint64_t offset = 0;
    for (int l = 0; l < n_levels; ++l) {
        const double raw = grid_level_raw_resolution(l, base_resolution, per_level_scale);
        // Must precede the cast to int64_t, which is undefined for NaN or infinity. NaN arises at
        // level 0 when per_level_scale overflows float32, as zero times infinity.
        if (!std::isfinite(raw) || raw > 2147483647.0) {
            throw std::invalid_argument("grid level " + std::to_string(l) + " resolution " +
                                        std::to_string(raw) + " is too large");
        }
        GridLevel level;
        level.resolution = static_cast<int64_t>(std::ceil(raw));
        // A positive setting can still underflow float32 to a resolution of 0, whose table of
        // 0 entries the lookups would divide by. With a resolution of 1 or more every table
        // holds at least one entry.
        if (level.resolution < 1) {
            // Growth is 1 at level 0, so only the base can be too small there; later levels shrink
            // through the scale.
            const bool base = l == 0;
            throw std::invalid_argument(
                std::string("grid setting '") + (base ? "base_resolution" : "per_level_scale") +
                "' is " + shown_number(base ? base_resolution : per_level_scale) + ": level " +
                std::to_string(l) + " has resolution " + std::to_string(level.resolution) +
                ", expected at least 1");
        }
        // Uses raw, not its ceiling. For raw 22.5, position 1 maps to 21.5 + 0.5 = 22, the last
        // cell of resolution 23.
        level.scale = raw - 1.0;
        const uint64_t n_vertices =
            saturating_pow(static_cast<uint64_t>(std::max<int64_t>(level.resolution, 0)), dim);
        const uint64_t aligned = n_vertices > std::numeric_limits<uint64_t>::max() - 7
                                     ? std::numeric_limits<uint64_t>::max()
                                     : align8(n_vertices);
        level.size = std::min(aligned, budget);
        // With a budget of 2^19, 64^3 = 262144 vertices stay dense, while 128^3 = 2097152 are
        // hashed into 524288 entries. A hashed size must be a power of two, since lookups mask
        // with size - 1.
        level.hashed = level.size < n_vertices;
        level.offset = offset;
        // Offsets count floats, not entries: 4096 entries of 2 features move the next level by
        // 8192.
        offset += level.size * static_cast<uint64_t>(n_features_per_level);
        if (offset > kMaxGridParams) {
            throw std::invalid_argument("grid table of " + std::to_string(offset) +
                                        " parameters exceeds the limit of " +
                                        std::to_string(kMaxGridParams));
        }
        layout.levels.push_back(level);
    }
    layout.n_params = offset;
    return layout;
}

}  // namespace klvr::engine
