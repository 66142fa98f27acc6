#pragma once
/// The viewer's 8-bit display conversion of a decoded frame, in one pass: chosen bands, an
/// optional linear stretch, NaN to 0, clip to [0, 1], times 255 truncated, NoData black.
/// Arithmetic is single precision in the order (v - low) / span, then * 255, so the bytes equal
/// the whole-array NumPy form on float32 values.

#include <cstdint>

namespace klvr::codec {

/// A frame of n_pixels x n_bands float32 values, pixel-major (band fastest).
struct DisplayFrame {
    const float* values = nullptr;
    int64_t n_pixels = 0;
    int64_t n_bands = 0;
};

/// How values become bytes: `n_out` (1 to 4) bands picked by `bands` (each < n_bands); with
/// `stretch`, (v - low) / span first (both rounded to float once); `nodata` (n_pixels bytes,
/// nonzero = NoData) or null.
struct DisplayMapping {
    const int64_t* bands = nullptr;
    int n_out = 0;
    bool stretch = false;
    double low = 0.0;
    double span = 1.0;
    const uint8_t* nodata = nullptr;
};

/// Writes n_pixels * n_out bytes to `out`. Pixels run in parallel.
/// Throws std::invalid_argument for a missing buffer, n_out outside 1 to 4 or a band out of range.
void display_bytes(const DisplayFrame& frame, const DisplayMapping& mapping, uint8_t* out);

/// out[i] = 1 when any band of pixel i is NaN or infinite, else 0.
void nonfinite_pixels(const DisplayFrame& frame, uint8_t* out);

/// Writes the frame band-sequentially to `out`: band b of pixel i at out[b * n_pixels + i],
/// NaN as 0, +inf and -inf as the largest and the most negative finite float. Pixels run in
/// parallel.
void finite_planes(const DisplayFrame& frame, float* out);

}  // namespace klvr::codec
