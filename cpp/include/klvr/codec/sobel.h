#pragma once
/// Horizontal and vertical Sobel gradients of one image plane, with the plane's edges
/// replicated: each result is the double-precision sum of all nine products of the 3 x 3
/// window and the kernel (zero weights too, so a NaN or infinity anywhere in the window
/// reaches it), converted once to the plane's element type.

#include <cstddef>
#include <cstdint>

namespace klvr::codec {

/// Element types of a plane and its results.
enum class PlaneType {
    Float16,  ///< IEEE binary16, stored as uint16_t bits
    Float32,
    Float64,
};

/// Bytes per element of `type`.
size_t plane_type_size(PlaneType type);

/// A read-only plane of rows x cols elements; element (r, c) starts at
/// data + r * row_stride + c * col_stride (strides in bytes, either sign).
struct StridedPlane {
    const void* data = nullptr;
    PlaneType type = PlaneType::Float32;
    int64_t rows = 0;
    int64_t cols = 0;
    int64_t row_stride = 0;
    int64_t col_stride = 0;
};

/// Writes gx (rising with the column index) and gy (rising with the row index), each
/// rows * cols contiguous elements of the plane's type, row-major. Rows run in parallel.
/// Throws std::invalid_argument for an empty axis or a missing buffer.
void sobel_2d(const StridedPlane& img, void* gx, void* gy);

}  // namespace klvr::codec
