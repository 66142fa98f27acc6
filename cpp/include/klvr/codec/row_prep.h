#pragma once
/// The encoder's passes over its value rows before training: NoData screening of rows that
/// hold a non-finite value, and the per-band value range over the rows a mask keeps.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace klvr::codec {

/// Rows of `values` (n_rows x n_cols, binary16 bits when `f16`, else float32) holding a NaN or
/// an infinity join the NoData rows (`nodata` set); every NoData row is then made zero.
void screen_rows(void* values, bool f16, size_t n_rows, int n_cols, bool* nodata);

/// Smallest and largest finite value of each column over the rows `used` marks; `found` is
/// false for a column without any (its range is then left at +inf, -inf).
struct ColumnRanges {
    std::vector<float> lo, hi;
    std::vector<bool> found;
};
ColumnRanges column_ranges(const void* values, bool f16, size_t n_rows, int n_cols, const bool* used);

}  // namespace klvr::codec
