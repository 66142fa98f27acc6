#pragma once
// Shared by the payload codecs: little-endian reads and a range split over oneTBB workers.

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstdint>
#include <cstring>

namespace klvr::codec::detail {

/// A little-endian value at any alignment (the hosts this builds for are little-endian).
template <typename T>
T read_le(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

/// Calls fn(begin, end) over [0, n): once inline below `grain`, else in parallel chunks.
template <typename Fn>
void for_range(uint64_t n, Fn&& fn, uint64_t grain = uint64_t{1} << 16) {
    if (n <= grain) {
        fn(uint64_t{0}, n);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, grain),
                      [&](const tbb::blocked_range<uint64_t>& r) { fn(r.begin(), r.end()); });
}

}  // namespace klvr::codec::detail
