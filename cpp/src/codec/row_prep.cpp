/*
 * Prepares row-major float16 or float32 tables in parallel blocks of rows. One pass zeroes and
 * flags rows that hold a non-finite value, and the other finds the finite minimum and maximum of
 * each column. The flags have opposite senses: a true entry in nodata marks a row to blank, while
 * a true entry in used marks a row to count.
 */
#include "klvr/codec/row_prep.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "klvr/util/half.h"
#include "klvr/util/parallel.h"

namespace klvr::codec {

namespace {

constexpr size_t kBlock = 65536;

void check_cols(int n_cols) {
    if (n_cols <= 0) throw std::invalid_argument("n_cols must be positive, got " + std::to_string(n_cols));
}

}  // namespace

void screen_rows(void* values, bool f16, size_t n_rows, int n_cols, bool* nodata) {
    check_cols(n_cols);
    const size_t nc = static_cast<size_t>(n_cols);
    const size_t row_bytes = nc * (f16 ? sizeof(uint16_t) : sizeof(float));
    util::for_blocks(n_rows, kBlock, [&](size_t, size_t lo, size_t hi) {
        for (size_t r = lo; r < hi; ++r) {
            // A row flagged on entry skips the scan and is still zeroed, so flags are added here
            // and never cleared.
            bool bad = nodata[r];
            for (size_t c = 0; c < nc && !bad; ++c) {
                const size_t at = r * nc + c;
                // All five exponent bits set means infinity or NaN: 0x7c00 and 0x7e00 match, while
                // 0x7bff, the largest finite half, masks to 0x7800 and passes.
                bad = f16 ? (static_cast<const uint16_t*>(values)[at] & 0x7c00u) == 0x7c00u
                          : !std::isfinite(static_cast<const float*>(values)[at]);
            }
            if (bad) {
                nodata[r] = true;
                std::memset(static_cast<uint8_t*>(values) + r * row_bytes, 0, row_bytes);
            }
        }
    });
}

ColumnRanges column_ranges(const void* values, bool f16, size_t n_rows, int n_cols, const bool* used) {
    check_cols(n_cols);
    const size_t nc = static_cast<size_t>(n_cols), nb = util::block_count(n_rows, kBlock);
    const float inf = std::numeric_limits<float>::infinity();
    // Each block fills its own slice of nc entries, so tasks share no bounds and need no lock.
    std::vector<float> lo(nb * nc, inf), hi(nb * nc, -inf);
    util::for_blocks(n_rows, kBlock, [&](size_t b, size_t r0, size_t r1) {
        float* l = lo.data() + b * nc;
        float* h = hi.data() + b * nc;
        for (size_t r = r0; r < r1; ++r) {
            if (!used[r]) continue;
            for (size_t c = 0; c < nc; ++c) {
                const size_t at = r * nc + c;
                const float v = f16 ? util::half_to_float(static_cast<const uint16_t*>(values)[at])
                                    : static_cast<const float*>(values)[at];
                if (!std::isfinite(v)) continue;
                if (v < l[c]) l[c] = v;
                if (v > h[c]) h[c] = v;
            }
        }
    });
    ColumnRanges out{std::vector<float>(nc, inf), std::vector<float>(nc, -inf), std::vector<bool>(nc, false)};
    for (size_t b = 0; b < nb; ++b) {
        for (size_t c = 0; c < nc; ++c) {
            out.lo[c] = std::min(out.lo[c], lo[b * nc + c]);
            out.hi[c] = std::max(out.hi[c], hi[b * nc + c]);
        }
    }
    // A column with no finite value in a used row keeps lo = inf and hi = -inf, which fails this
    // test.
    for (size_t c = 0; c < nc; ++c) out.found[c] = out.lo[c] <= out.hi[c];
    return out;
}

}  // namespace klvr::codec
