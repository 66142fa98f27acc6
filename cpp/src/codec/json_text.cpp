/*
 * Writes float tables and flag lists as JSON text straight into the caller's buffer, with no
 * terminating null. For tables, json_rows_bound comes first: it checks the head offsets and
 * returns a sufficient buffer size, and write_json_rows relies on both without checking again.
 */
#include "klvr/codec/json_text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace klvr::codec {

namespace {

// Returns the position after the copied text, so calls can be chained; the caller must have made
// sure of the room.
char* put(char* out, std::string_view s) {
    std::memcpy(out, s.data(), s.size());
    return out + s.size();
}

}  // namespace

// JSON has no NaN or infinity, so those become null. The value 3 gives 3.0, while 1e10 gives
// 1e+10, which already reads back as a float.
char* write_json_float32(char* out, float v) {
    if (!std::isfinite(v)) return put(out, "null");
    // Shortest round-trip form; the bound leaves room for "-1.17549435e-38" and the ".0".
    auto [end, ec] = std::to_chars(out, out + kJsonFloat32Max - 2, v);
    if (ec != std::errc()) throw std::logic_error("float32 text longer than its bound");
    // "3" and "-0" would read back as integers; Python's json writes such floats as "3.0".
    if (std::memchr(out, '.', static_cast<size_t>(end - out)) == nullptr &&
        std::memchr(out, 'e', static_cast<size_t>(end - out)) == nullptr) {
        end = put(end, ".0");
    }
    return end;
}

// head_offsets needs n_rows + 1 entries that never fall and stay inside heads. They may start
// above 0, and the text before the first offset is then not written.
size_t json_rows_bound(const JsonRows& rows) {
    const int64_t* off = rows.head_offsets;
    const auto n_heads = static_cast<int64_t>(rows.heads.size());
    if (off[0] < 0 || off[0] > n_heads) {
        throw std::invalid_argument("head offset 0 is " + std::to_string(off[0]) +
                                    ", outside [0, " + std::to_string(n_heads) + "]");
    }
    for (size_t r = 0; r < rows.n_rows; ++r) {
        if (off[r + 1] < off[r] || off[r + 1] > n_heads) {
            throw std::invalid_argument("head offset " + std::to_string(r + 1) + " is " +
                                        std::to_string(off[r + 1]) + ", outside [" +
                                        std::to_string(off[r]) + ", " + std::to_string(n_heads) +
                                        "]");
        }
    }
    const size_t per_value = kJsonFloat32Max + 1;  // the value and its comma
    // Dividing the limit instead of multiplying the sizes keeps the test itself from overflowing,
    // and the extra 2 leaves headroom for the text around the values.
    if (rows.n_cols && rows.n_rows > std::numeric_limits<size_t>::max() / 2 / rows.n_cols / per_value) {
        throw std::invalid_argument("table of " + std::to_string(rows.n_rows) + " x " +
                                    std::to_string(rows.n_cols) + " values is too large");
    }
    // The 2 stands for the brackets. The separator is counted for each row although the first has
    // none, so the result is an upper bound.
    const size_t fixed = 2 + rows.row_end.size() + rows.sep.size();
    return static_cast<size_t>(off[rows.n_rows] - off[0]) +
           rows.n_rows * (fixed + rows.n_cols * per_value);
}

// Each row is its head, the bracketed values and row_end, with sep between rows. values is read
// straight through, row after row.
size_t write_json_rows(const JsonRows& rows, char* out) {
    char* p = out;
    const float* v = rows.values;
    for (size_t r = 0; r < rows.n_rows; ++r) {
        if (r) p = put(p, rows.sep);
        const int64_t a = rows.head_offsets[r], b = rows.head_offsets[r + 1];
        p = put(p, rows.heads.substr(static_cast<size_t>(a), static_cast<size_t>(b - a)));
        *p++ = '[';
        for (size_t c = 0; c < rows.n_cols; ++c) {
            if (c) *p++ = ',';
            p = write_json_float32(p, *v++);
        }
        *p++ = ']';
        p = put(p, rows.row_end);
    }
    return static_cast<size_t>(p - out);
}

// Needs up to 6 * n + 1 bytes, as each false takes five and a comma, or 2 bytes when there are no
// flags.
size_t write_json_bools(const uint8_t* flags, size_t n, char* out) {
    char* p = out;
    *p++ = '[';
    for (size_t i = 0; i < n; ++i) {
        if (i) *p++ = ',';
        p = put(p, flags[i] ? std::string_view("true") : std::string_view("false"));
    }
    *p++ = ']';
    return static_cast<size_t>(p - out);
}

}  // namespace klvr::codec
