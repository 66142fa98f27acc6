/*
 * Turns sparse float values, keyed by flat positions where position = pixel * C + band, into dense
 * arrays. One route works on positions directly: scatter_frame fills a whole frame, and
 * residual_points reads the bands at chosen rows and columns. The other first regroups many frames
 * by pixel with build_pixel_index, whose four parallel columns pixel_series and pixel_series_many
 * then binary-search to give a T x C block per pixel. Callers own and size every output buffer,
 * and a place with no stored entry reads as 0.
 */
#include "klvr/codec/residual_index.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "klvr/util/parallel.h"
#include "codec_internal.h"

namespace klvr::codec {
namespace {

void check_lengths(size_t a, size_t b, const char* what) {
    if (a != b) {
        throw std::invalid_argument(std::string(what) + ": " + std::to_string(a) +
                                    " positions but " + std::to_string(b) + " values");
    }
}

// Pixel ids as the callers' int64 arithmetic gives them, wrapping instead of overflowing.
int64_t pixel_of(int64_t row, int64_t col, int64_t W) {
    return static_cast<int64_t>(static_cast<uint64_t>(row) * static_cast<uint64_t>(W) +
                                static_cast<uint64_t>(col));
}

void check_bands(int64_t C) {
    if (C < 1) throw std::invalid_argument("residual band count " + std::to_string(C) + " < 1");
}

}  // namespace

// Every position is checked before the first write, so a throw leaves the frame as it was.
void scatter_frame(std::span<const int64_t> positions, std::span<const float> values,
                   float* frame, uint64_t frame_size) {
    check_lengths(positions.size(), values.size(), "residual frame");
    for (int64_t p : positions) {
        if (p < 0 || static_cast<uint64_t>(p) >= frame_size) {
            throw std::out_of_range("residual position " + std::to_string(p) +
                                    " outside the frame of " + std::to_string(frame_size) +
                                    " elements");
        }
    }
    util::for_range(frame_size, detail::kElementGrain, [&](uint64_t b, uint64_t e) {
        std::memset(frame + b, 0, (e - b) * sizeof(float));
    });
    // Runs serially, after the clearing is done, so when a position occurs twice the later value
    // wins.
    for (size_t i = 0; i < positions.size(); ++i) frame[positions[i]] = values[i];
}

// Flattens all frames in order, sorts by pixel and writes the columns. Each column in out needs
// room for the summed length of all frames. The checks run before out is touched, so a rejected
// input writes nothing there.
void build_pixel_index(std::span<const std::span<const int64_t>> positions,
                       std::span<const std::span<const float>> values, int64_t C,
                       PixelIndexColumns out) {
    check_bands(C);
    // The largest band is C - 1, so C = 32768 still fits, with 32767 as the int16 maximum.
    if (C > 32768) {
        throw std::invalid_argument("residual pixel index: " + std::to_string(C) +
                                    " bands do not fit its int16 band column");
    }
    if (positions.size() != values.size()) {
        throw std::invalid_argument("residual pixel index: " + std::to_string(positions.size()) +
                                    " position frames but " + std::to_string(values.size()) +
                                    " value frames");
    }
    if (positions.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        throw std::invalid_argument("residual pixel index: too many frames for its int32 column");
    }
    struct Key {
        int64_t pixel;
        uint64_t order;  // place in the frame-major collection, which keeps the sort stable
    };
    std::vector<Key> keys;
    std::vector<int32_t> frames;
    size_t total = 0;
    // A separate pass checks lengths and sums them, so the vectors below can reserve once.
    for (size_t t = 0; t < positions.size(); ++t) {
        check_lengths(positions[t].size(), values[t].size(), "residual pixel index frame");
        total += positions[t].size();
    }
    keys.reserve(total);
    frames.reserve(total);
    std::vector<int64_t> flat_pos;
    std::vector<float> flat_val;
    flat_pos.reserve(total);
    flat_val.reserve(total);
    for (size_t t = 0; t < positions.size(); ++t) {
        for (size_t i = 0; i < positions[t].size(); ++i) {
            const int64_t p = positions[t][i];
            if (p < 0) {
                throw std::invalid_argument("residual pixel index: negative position " +
                                            std::to_string(p) + " in frame " + std::to_string(t));
            }
            // The size before the push is this entry's index in frames, flat_pos and flat_val,
            // which is how the sorted keys find their data again. With C = 4, position 10 becomes
            // pixel 2, and its band is later taken as 10 % 4 = 2.
            keys.push_back({p / C, keys.size()});
            frames.push_back(static_cast<int32_t>(t));
            flat_pos.push_back(p);
            flat_val.push_back(values[t][i]);
        }
    }
    // Ties on pixel fall back to collection order, so one pixel's entries stay in ascending frame
    // order and duplicates keep their input order.
    util::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        return a.pixel != b.pixel ? a.pixel < b.pixel : a.order < b.order;
    });
    util::for_range(total, detail::kElementGrain, [&](uint64_t b, uint64_t e) {
        for (uint64_t k = b; k < e; ++k) {
            const uint64_t src = keys[k].order;
            out.pixel[k] = keys[k].pixel;
            out.frame[k] = frames[src];
            out.band[k] = static_cast<int16_t>(flat_pos[src] % C);
            out.value[k] = flat_val[src];
        }
    });
}

namespace {

// Zero is accepted for T or C, unlike in check_bands, because nothing here divides by C; the block
// is then empty.
void check_columns(std::span<const int64_t> pixel, std::span<const int32_t> frame,
                   std::span<const int16_t> band, std::span<const float> value, int64_t T,
                   int64_t C) {
    if (frame.size() != pixel.size() || band.size() != pixel.size() ||
        value.size() != pixel.size()) {
        throw std::invalid_argument("residual pixel index columns differ in length");
    }
    if (T < 0 || C < 0) throw std::invalid_argument("residual series shape is negative");
}

// The entries of one pixel into its zeroed T x C block; false when one lies outside it.
bool fill_series(std::span<const int64_t> pixel, std::span<const int32_t> frame,
                 std::span<const int16_t> band, std::span<const float> value, int64_t pixel_id,
                 int64_t T, int64_t C, float* out) {
    std::fill(out, out + T * C, 0.0f);
    // Both searches rely on the pixel column being ascending, as build_pixel_index leaves it. An
    // unknown pixel gives an empty range, so its block stays zero and the result is true.
    const auto lo = std::lower_bound(pixel.begin(), pixel.end(), pixel_id);
    const auto hi = std::upper_bound(lo, pixel.end(), pixel_id);
    for (auto k = static_cast<size_t>(lo - pixel.begin()); k < static_cast<size_t>(hi - pixel.begin()); ++k) {
        if (frame[k] < 0 || frame[k] >= T || band[k] < 0 || band[k] >= C) return false;
        // Rows are frames: with C = 4, frame 2 and band 1 land at element 9. Of two entries for
        // the same cell, the later one wins.
        out[frame[k] * C + band[k]] = value[k];
    }
    return true;
}

[[noreturn]] void entry_outside(int64_t T, int64_t C) {
    throw std::out_of_range("residual pixel index entry outside " + std::to_string(T) + " x " +
                            std::to_string(C));
}

}  // namespace

void pixel_series(std::span<const int64_t> pixel, std::span<const int32_t> frame,
                  std::span<const int16_t> band, std::span<const float> value, int64_t pixel_id,
                  int64_t T, int64_t C, float* out) {
    check_columns(pixel, frame, band, value, T, C);
    if (!fill_series(pixel, frame, band, value, pixel_id, T, C, out)) entry_outside(T, C);
}

// Writes one T x C block per requested id, in request order, so out must hold pixel_ids.size() * T
// * C floats. Ids may repeat or be unsorted.
void pixel_series_many(std::span<const int64_t> pixel, std::span<const int32_t> frame,
                       std::span<const int16_t> band, std::span<const float> value,
                       std::span<const int64_t> pixel_ids, int64_t T, int64_t C, float* out) {
    check_columns(pixel, frame, band, value, T, C);
    const auto block = static_cast<size_t>(T) * static_cast<size_t>(C);
    // Parallel ranges only record a failure here, and the exception is raised once after the loop.
    // By then the other blocks have been filled, so out holds partial results when this throws.
    std::atomic<bool> ok{true};
    util::for_range(pixel_ids.size(), 256, [&](uint64_t b, uint64_t e) {
        for (uint64_t i = b; i < e; ++i) {
            if (!fill_series(pixel, frame, band, value, pixel_ids[i], T, C, out + i * block)) {
                ok = false;
            }
        }
    });
    if (!ok) entry_outside(T, C);
}

// Gives one row of C values per requested point, choosing between two search directions that yield
// the same result for strictly ascending, non-negative positions.
void residual_points(std::span<const int64_t> positions, std::span<const float> values,
                     std::span<const int64_t> rows, std::span<const int64_t> cols, int64_t W,
                     int64_t C, float* out) {
    check_lengths(positions.size(), values.size(), "residual points");
    if (rows.size() != cols.size()) {
        throw std::invalid_argument("residual points: " + std::to_string(rows.size()) +
                                    " rows but " + std::to_string(cols.size()) + " columns");
    }
    check_bands(C);
    const size_t n = rows.size(), m = positions.size();
    const auto nc = static_cast<size_t>(C);
    // Clearing comes before the early return, so an empty residual still yields zeros.
    std::fill(out, out + n * nc, 0.0f);
    if (m == 0 || n == 0) return;
    std::vector<int64_t> pixels(n);
    for (size_t i = 0; i < n; ++i) pixels[i] = pixel_of(rows[i], cols[i], W);
    // With more points than entries, it is cheaper to look each entry up among the points. That
    // needs strictly increasing pixels: the search finds a single match, so a repeated point would
    // leave its second row at zero.
    bool increasing = n > m;
    for (size_t i = 1; increasing && i < n; ++i) increasing = pixels[i] > pixels[i - 1];
    if (increasing) {
        for (size_t j = 0; j < m; ++j) {
            const int64_t p = positions[j] / C;
            const auto it = std::lower_bound(pixels.begin(), pixels.end(), p);
            if (it != pixels.end() && *it == p) {
                const int64_t b = positions[j] % C;
                // Division truncates toward zero, so position -3 with C = 4 gives pixel 0 and band
                // -3; this test stops a write ahead of that pixel's row.
                if (b >= 0) out[static_cast<size_t>(it - pixels.begin()) * nc + b] = values[j];
            }
        }
        return;
    }
    // A pixel's bands are consecutive positions: one search finds the first, a short walk the
    // rest.
    util::for_range(n, 4096, [&](uint64_t b, uint64_t e) {
        for (uint64_t i = b; i < e; ++i) {
            const int64_t first = static_cast<int64_t>(
                static_cast<uint64_t>(pixels[i]) * static_cast<uint64_t>(C));
            auto it = std::lower_bound(positions.begin(), positions.end(), first);
            // The iterator moves only on a match, so absent bands keep their zero. With C = 4,
            // pixel 2 and positions 9 and 11, the targets run 8 to 11 and fill bands 1 and 3.
            for (size_t c = 0; c < nc && it != positions.end(); ++c) {
                const int64_t target = static_cast<int64_t>(static_cast<uint64_t>(first) + c);
                if (*it == target) {
                    out[i * nc + c] = values[static_cast<size_t>(it - positions.begin())];
                    ++it;
                }
            }
        }
    });
}

}  // namespace klvr::codec
