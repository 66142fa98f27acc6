#pragma once
// Points in order of their position: neighbouring points in that order read neighbouring
// grid table entries, so a pass over them misses cache far less than one in arbitrary order.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "klvr/util/parallel.h"

namespace klvr::engine {

/// (key, index of the point) pairs; indices are 32-bit, so callers order at most 2^32 points at once.
using PointOrder = std::vector<std::pair<uint64_t, uint32_t>>;

/// A unit coordinate on 20 bits; NaN and values below 0 go to 0, values from 1 up to the top.
inline uint64_t quantise_unit20(float v) {
    if (!(v > 0.0f)) return uint64_t{0};
    return v >= 1.0f ? uint64_t{0xfffff} : static_cast<uint64_t>(v * 1048575.0f);
}

/// Row-major position (y, then x), then time, of an (x, y, t) row: 60 bits.
inline uint64_t position_key(const float* c) {
    return (quantise_unit20(c[1]) << 40) | (quantise_unit20(c[0]) << 20) | quantise_unit20(c[2]);
}

/// Row-major cell of an (x, y, t) row on a 32 x 32 grid: 10 bits, one counting pass. Finer
/// cells decoded no faster here, and a second pass would double the sort.
inline uint64_t cell_key(const float* c) {
    return ((quantise_unit20(c[1]) >> 15) << 5) | (quantise_unit20(c[0]) >> 15);
}

/// One stable counting pass over n items by a digit below 2^kRadixDigit: digit(i) for
/// item i, then place(i, slot) with the item's slot in the order. Items are counted and
/// placed in fixed blocks, each by one task, so the order does not depend on the threads.
inline constexpr int kRadixDigit = 10;

template <typename Digit, typename Place>
void counting_pass(size_t n, const Digit& digit, const Place& place, std::vector<size_t>& count) {
    constexpr size_t kBuckets = size_t{1} << kRadixDigit;
    const size_t n_blocks = std::clamp<size_t>((n + 2047) / 2048, 1, 64);
    const size_t block = (n + n_blocks - 1) / n_blocks;
    count.assign(n_blocks * kBuckets, 0);
    util::for_each(n_blocks, [&](size_t b) {
        size_t* c = count.data() + b * kBuckets;
        for (size_t i = b * block, e = std::min(n, i + block); i < e; ++i) ++c[digit(i)];
    });
    // Each block's first slot per digit: digits in order, blocks in order within a digit. The
    // counts are read block by block, in memory order (by digit they are a block apart).
    size_t start[kBuckets] = {};
    for (size_t b = 0; b < n_blocks; ++b) {
        const size_t* c = count.data() + b * kBuckets;
        for (size_t d = 0; d < kBuckets; ++d) start[d] += c[d];
    }
    size_t sum = 0;
    for (size_t d = 0; d < kBuckets; ++d) {
        const size_t c = start[d];
        start[d] = sum;
        sum += c;
    }
    for (size_t b = 0; b < n_blocks; ++b) {
        size_t* c = count.data() + b * kBuckets;
        for (size_t d = 0; d < kBuckets; ++d) {
            const size_t k = c[d];
            c[d] = start[d];
            start[d] += k;
        }
    }
    util::for_each(n_blocks, [&](size_t b) {
        size_t* c = count.data() + b * kBuckets;
        for (size_t i = b * block, e = std::min(n, i + block); i < e; ++i) place(i, c[digit(i)]++);
    });
}

/// Sorts a[0, s) stably by the key's bits below `bits` (tmp holds s pairs of scratch): one
/// counting pass per byte, skipping the bytes on which every key agrees (a coarse row's points
/// share most of their row bits). Counting replaces the comparison sort's mispredicted
/// branches, which took three quarters of the ordering.
inline void radix_sort_low_bits(std::pair<uint64_t, uint32_t>* a, std::pair<uint64_t, uint32_t>* tmp, size_t s,
                                int bits) {
    uint64_t any = 0, every = ~uint64_t{0};
    for (size_t j = 0; j < s; ++j) {
        any |= a[j].first;
        every &= a[j].first;
    }
    const uint64_t varying = (any ^ every) & ((uint64_t{1} << bits) - 1);
    auto* src = a;
    auto* dst = tmp;
    for (int shift = 0; shift < bits; shift += 8) {
        if (((varying >> shift) & 0xff) == 0) continue;
        size_t slot[256] = {};
        for (size_t j = 0; j < s; ++j) ++slot[(src[j].first >> shift) & 0xff];
        size_t sum = 0;
        for (size_t& c : slot) {
            const size_t k = c;
            c = sum;
            sum += k;
        }
        for (size_t j = 0; j < s; ++j) dst[slot[(src[j].first >> shift) & 0xff]++] = src[j];
        std::swap(src, dst);
    }
    if (src != a) std::copy(src, src + s, a);
}

/// order = the n points of coords (rows of 3) sorted by position_key; ties keep index order.
/// The (key, index) pairs are all distinct, so any sort of them gives this one order: here one
/// counting pass on the key's top digit (its coarse rows), then each bucket, whose points are
/// in index order, sorted stably on the lower bits. `keys` is scratch.
inline void sort_by_position(const float* coords, size_t n, PointOrder& order, PointOrder& keys) {
    constexpr int kTopShift = 60 - kRadixDigit;
    constexpr size_t kBuckets = size_t{1} << kRadixDigit;
    keys.resize(n);
    order.resize(n);
    util::for_range(n, 2048, [&](size_t first, size_t end) {
        for (size_t i = first; i < end; ++i) keys[i] = {position_key(coords + i * 3), static_cast<uint32_t>(i)};
    });
    std::vector<size_t> count;
    counting_pass(
        n, [&](size_t i) { return static_cast<size_t>(keys[i].first >> kTopShift); },
        [&](size_t i, size_t slot) { order[slot] = keys[i]; }, count);
    // after the pass, the last block's counter of a digit is the end of the digit's bucket
    const size_t* end = count.data() + count.size() - kBuckets;
    util::for_range(kBuckets, 16, [&](size_t first_digit, size_t end_digit) {
        for (size_t d = first_digit; d < end_digit; ++d) {
            const size_t first = d == 0 ? 0 : end[d - 1], size = end[d] - first;
            // a bucket holding most of the points (one coarse row) is sorted in parallel
            if (size > 16384) {
                util::sort(order.begin() + static_cast<std::ptrdiff_t>(first),
                           order.begin() + static_cast<std::ptrdiff_t>(end[d]));
            } else if (size > 1) {
                radix_sort_low_bits(order.data() + first, keys.data() + first, size, kTopShift);
            }
        }
    });
}

/// order[0, n) = indices of the n points of coords sorted by cell_key, ties in index order,
/// and sorted[0, 3n) = their rows in that order. Both are written in parallel, not cleared first.
inline void sort_by_cell(const float* coords, size_t n, uint32_t* order, float* sorted) {
    std::vector<size_t> count;
    counting_pass(
        n, [&](size_t i) { return static_cast<size_t>(cell_key(coords + i * 3)); },
        [&](size_t i, size_t slot) {
            order[slot] = static_cast<uint32_t>(i);
            std::copy(coords + 3 * i, coords + 3 * i + 3, sorted + 3 * slot);
        },
        count);
}

}  // namespace klvr::engine
