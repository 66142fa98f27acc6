#pragma once
// Shared by the payload codecs: little-endian reads and the grain of their element loops.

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

/// Elements per task of a loop that does little per element.
inline constexpr uint64_t kElementGrain = uint64_t{1} << 16;

}  // namespace klvr::codec::detail
