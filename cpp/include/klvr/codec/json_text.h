#pragma once
/// JSON text of float32 and boolean arrays, for answers that would otherwise turn every
/// element into an interpreter object first.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace klvr::codec {

/// Most characters `write_json_float32` writes for one value.
inline constexpr size_t kJsonFloat32Max = 24;

/// Writes `v` at `out`: the shortest decimal text that reads back as the same float32, with
/// ".0" added where it would otherwise read as an integer; "null" for NaN and infinities (JSON
/// has no such numbers). Returns the end of what was written.
char* write_json_float32(char* out, float v);

/// The rows of a row-major (n_rows, n_cols) float32 table as JSON arrays, each preceded by its
/// own head text and followed by `row_end`, rows separated by `sep`:
///     head_0 [v, ...] row_end sep head_1 [v, ...] row_end ...
/// Head r is heads[head_offsets[r], head_offsets[r + 1]).
struct JsonRows {
    const float* values;
    size_t n_rows;
    size_t n_cols;
    std::string_view heads;
    const int64_t* head_offsets;  // n_rows + 1 entries
    std::string_view row_end;
    std::string_view sep;
};

/// Checks the head offsets (std::invalid_argument naming the first bad one) and returns an
/// upper bound of the text's length.
size_t json_rows_bound(const JsonRows& rows);

/// Writes the rows at `out`, which holds `json_rows_bound(rows)` characters; returns the
/// length written.
size_t write_json_rows(const JsonRows& rows, char* out);

/// Upper bound of the text of `n` flags.
inline size_t json_bools_bound(size_t n) { return 2 + 6 * n; }

/// Writes `n` flags (non-zero is true) as a JSON array, "[true,false]"; returns the length.
size_t write_json_bools(const uint8_t* flags, size_t n, char* out);

}  // namespace klvr::codec
