/*
 * Computes horizontal and vertical 3x3 Sobel gradients of a strided 2-D plane, repeating the edge
 * pixels outward. The entry point validates the plane and picks an element type; the typed driver
 * then splits the rows into parallel tasks. Each task slides a window of three padded rows of
 * doubles down its range, and results are converted back to the plane's own type. The outputs are
 * dense, rows x cols, whatever the input strides.
 */
#include "klvr/codec/sobel.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "klvr/util/half.h"
#include "klvr/util/parallel.h"

namespace klvr::codec {
namespace {

// Correlation weights, row-major (top row first, left to right).
constexpr double kSx[9] = {-1, 0, 1, -2, 0, 2, -1, 0, 1};
// The transpose of kSx. Both sets sum to zero, so a flat area gives 0; a ramp rising by 1 per
// column gives an x gradient of 2 * (1 + 2 + 1) = 8 inside the image and 4 at its left and right
// edges, where the repeated pixel halves the difference.
constexpr double kSy[9] = {-1, -2, -1, 0, 0, 0, 1, 2, 1};

// Serves as a type tag: it selects the half conversions in Element, while the pixels themselves
// are read and written as uint16_t.
struct Half {
    uint16_t bits;
};

template <typename T>
struct Element;
template <>
struct Element<Half> {
    using Stored = uint16_t;
    static double load(Stored v) { return util::half_to_float(v); }
    static Stored store(double v) { return util::double_to_half(v); }
};
template <>
struct Element<float> {
    using Stored = float;
    static double load(Stored v) { return v; }
    static Stored store(double v) { return static_cast<float>(v); }
};
template <>
struct Element<double> {
    using Stored = double;
    static double load(Stored v) { return v; }
    static Stored store(double v) { return v; }
};

// One padded row as doubles: dst[0] and dst[cols + 1] repeat the row's end elements.
template <typename T>
void load_row(const StridedPlane& img, int64_t r, double* dst) {
    using S = typename Element<T>::Stored;
    // Row -1 becomes row 0 and row rows becomes rows - 1, which replicates the top and bottom
    // edges. Strides count bytes, hence the char pointer below.
    r = std::clamp<int64_t>(r, 0, img.rows - 1);
    const char* src = static_cast<const char*>(img.data) + r * img.row_stride;
    // A NumPy view need not be aligned to its element; only aligned rows are read in place.
    const bool aligned = reinterpret_cast<uintptr_t>(src) % alignof(S) == 0;
    if (aligned && img.col_stride == static_cast<int64_t>(sizeof(S))) {
        const S* row = reinterpret_cast<const S*>(src);
        for (int64_t c = 0; c < img.cols; ++c) dst[c + 1] = Element<T>::load(row[c]);
    } else {
        for (int64_t c = 0; c < img.cols; ++c) {
            S v;
            std::memcpy(&v, src + c * img.col_stride, sizeof(S));
            dst[c + 1] = Element<T>::load(v);
        }
    }
    // Must follow the copy above: a row 5 6 7 becomes 5 5 6 7 7, and a single-column row a becomes
    // a a a.
    dst[0] = dst[1];
    dst[img.cols + 1] = dst[img.cols];
}

// The sums are formed in the window's row-major order, the same order as a whole-array
// form that adds one shifted slab per tap.
template <typename T>
void sobel_row(const double* top, const double* mid, const double* bot, int64_t cols,
               typename Element<T>::Stored* gx, typename Element<T>::Stored* gy) {
    // The padding shifts columns by one, so the window centred on pixel j starts at index j.
    for (int64_t j = 0; j < cols; ++j) {
        const double w[9] = {top[j],     top[j + 1], top[j + 2], mid[j],    mid[j + 1],
                             mid[j + 2], bot[j],     bot[j + 1], bot[j + 2]};
        double sx = w[0] * kSx[0];
        double sy = w[0] * kSy[0];
        // Zero weights are multiplied in as well, so an infinity or NaN under a zero tap still
        // turns the sum into NaN.
        for (int k = 1; k < 9; ++k) {
            sx += w[k] * kSx[k];
            sy += w[k] * kSy[k];
        }
        gx[j] = Element<T>::store(sx);
        gy[j] = Element<T>::store(sy);
    }
}

template <typename T>
void sobel_typed(const StridedPlane& img, void* gx_out, void* gy_out) {
    using S = typename Element<T>::Stored;
    S* gx = static_cast<S*>(gx_out);
    S* gy = static_cast<S*>(gy_out);
    const int64_t padded = img.cols + 2;
    // About 64k pixels per task keeps the three row buffers in cache.
    const int64_t grain = std::max<int64_t>(1, (int64_t{1} << 16) / img.cols);
    // Every task loads its own first two rows, so tasks share only the input and write disjoint
    // output rows. The outputs must not overlap the image, because a neighbouring task may still
    // read a row next to its boundary.
    util::for_range(img.rows, grain, [&](int64_t first, int64_t end) {
        std::vector<double> buf(static_cast<size_t>(3 * padded));
        double* rows[3] = {buf.data(), buf.data() + padded, buf.data() + 2 * padded};
        load_row<T>(img, first - 1, rows[0]);
        load_row<T>(img, first, rows[1]);
        for (int64_t i = first; i < end; ++i) {
            load_row<T>(img, i + 1, rows[2]);
            sobel_row<T>(rows[0], rows[1], rows[2], img.cols, gx + i * img.cols, gy + i * img.cols);
            // Moves the middle and bottom rows up one place and hands the old top buffer to the
            // next load, so only pointers move and each step loads one new row.
            std::rotate(rows, rows + 1, rows + 3);
        }
    });
}

}  // namespace

size_t plane_type_size(PlaneType type) {
    switch (type) {
        case PlaneType::Float16:
            return 2;
        case PlaneType::Float32:
            return 4;
        case PlaneType::Float64:
            return 8;
    }
    throw std::invalid_argument("unknown plane type " + std::to_string(static_cast<int>(type)));
}

// The emptiness check has to come first: sobel_typed divides by cols, and the clamp in load_row
// needs at least one row.
void sobel_2d(const StridedPlane& img, void* gx, void* gy) {
    if (img.rows <= 0 || img.cols <= 0) {
        throw std::invalid_argument("sobel: the image has an empty axis (" +
                                    std::to_string(img.rows) + " x " + std::to_string(img.cols) +
                                    "); edges cannot be replicated");
    }
    if (!img.data || !gx || !gy)
        throw std::invalid_argument("sobel: missing image or result buffer");
    switch (img.type) {
        case PlaneType::Float16:
            return sobel_typed<Half>(img, gx, gy);
        case PlaneType::Float32:
            return sobel_typed<float>(img, gx, gy);
        case PlaneType::Float64:
            return sobel_typed<double>(img, gx, gy);
    }
    throw std::invalid_argument("unknown plane type " + std::to_string(static_cast<int>(img.type)));
}

}  // namespace klvr::codec
