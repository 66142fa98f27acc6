#pragma once
/// Buffers the engine reads at random (grid tables and their gradient and moments, training
/// pools): backed by 2 MiB pages where the kernel grants them, so random reads over tens of
/// megabytes miss the TLB far less often.

#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace klvr::util {

inline constexpr size_t kLargePage = size_t{2} << 20;

/// Allocations of at least one large page are aligned to it and advised as large pages (before
/// any page is touched, so the first touch already maps large pages); smaller ones as usual.
template <typename T>
struct LargePageAllocator {
    using value_type = T;

    LargePageAllocator() = default;
    template <typename U>
    LargePageAllocator(const LargePageAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        const size_t bytes = n * sizeof(T);
        if (bytes < kLargePage) return static_cast<T*>(::operator new(bytes, std::align_val_t{alignof(T)}));
        const size_t rounded = (bytes + kLargePage - 1) / kLargePage * kLargePage;
        void* p = std::aligned_alloc(kLargePage, rounded);
        if (!p) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        madvise(p, rounded, MADV_HUGEPAGE);  // advice only: without it the buffer still works
#endif
        return static_cast<T*>(p);
    }

    void deallocate(T* p, size_t n) noexcept {
        if (n * sizeof(T) < kLargePage) {
            ::operator delete(p, std::align_val_t{alignof(T)});
        } else {
            std::free(p);
        }
    }

    template <typename U>
    bool operator==(const LargePageAllocator<U>&) const noexcept {
        return true;
    }
};

template <typename T>
using LargePageVector = std::vector<T, LargePageAllocator<T>>;

}  // namespace klvr::util
