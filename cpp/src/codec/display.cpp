/*
 * Converts frames of float pixels, whose bands lie side by side, into forms fit for showing: bytes
 * per output channel, a mask of pixels with non-finite bands, or one finite plane per band. The
 * three conversions are independent of each other. Each checks the frame, returns early when it
 * has no pixels, then splits the pixels into ranges that write separate parts of the output.
 */
#include "klvr/codec/display.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "klvr/util/parallel.h"

namespace klvr::codec {
namespace {

// Counted in pixels, whatever the number of bands.
constexpr int64_t kGrain = int64_t{1} << 14;

void check_frame(const DisplayFrame& frame) {
    if (frame.n_pixels < 0 || frame.n_bands < 1) {
        throw std::invalid_argument("display: a frame of " + std::to_string(frame.n_pixels) +
                                    " pixels x " + std::to_string(frame.n_bands) +
                                    " bands, expected at least one band");
    }
    // An empty frame may come without values.
    if (frame.n_pixels > 0 && !frame.values)
        throw std::invalid_argument("display: missing frame values");
}

// NaN to 0, infinities to the float extremes, then clipped: one byte, truncated.
inline uint8_t to_byte(float v) {
    if (std::isnan(v)) return 0;
    // Clipping has to precede the cast, since converting a float outside the byte range is
    // undefined. 0.5 becomes 127.5 and is cut to 127.
    v = std::fmin(std::fmax(v, 0.0f), 1.0f);
    return static_cast<uint8_t>(v * 255.0f);
}

}  // namespace

// Writes n_out bytes per pixel, channel k taken from band mapping.bands[k]; a band may be used
// more than once. The mapping is checked before the empty-frame return, so a bad one throws even
// without pixels.
void display_bytes(const DisplayFrame& frame, const DisplayMapping& mapping, uint8_t* out) {
    check_frame(frame);
    // The upper limit is also the size of the local bands array below.
    if (mapping.n_out < 1 || mapping.n_out > 4) {
        throw std::invalid_argument("display: " + std::to_string(mapping.n_out) +
                                    " output channels, expected 1 to 4");
    }
    if (!mapping.bands) throw std::invalid_argument("display: missing band list");
    for (int k = 0; k < mapping.n_out; ++k) {
        if (mapping.bands[k] < 0 || mapping.bands[k] >= frame.n_bands) {
            throw std::invalid_argument("display: band " + std::to_string(mapping.bands[k]) +
                                        " of a frame with " + std::to_string(frame.n_bands) +
                                        " bands");
        }
    }
    if (frame.n_pixels == 0) return;
    if (!out) throw std::invalid_argument("display: missing output buffer");
    const int n_out = mapping.n_out;
    int64_t bands[4] = {0, 0, 0, 0};
    for (int k = 0; k < n_out; ++k) bands[k] = mapping.bands[k];
    const float low = static_cast<float>(mapping.low);
    const float span = static_cast<float>(mapping.span);
    const bool stretch = mapping.stretch;
    const uint8_t* nodata = mapping.nodata;
    const float* values = frame.values;
    const int64_t n_bands = frame.n_bands;
    util::for_range(frame.n_pixels, kGrain, [&](int64_t first, int64_t end) {
        for (int64_t i = first; i < end; ++i) {
            uint8_t* dst = out + i * n_out;
            // The mask is optional; a nonzero entry blanks every channel of its pixel.
            if (nodata && nodata[i]) {
                for (int k = 0; k < n_out; ++k) dst[k] = 0;
                continue;
            }
            const float* px = values + i * n_bands;
            for (int k = 0; k < n_out; ++k) {
                float v = px[bands[k]];
                // With low 10 and span 40, 30 becomes 0.5. Without the stretch, values are taken
                // as already running from 0 to 1.
                if (stretch) v = (v - low) / span;
                dst[k] = to_byte(v);
            }
        }
    });
}

// Writes one byte per pixel, 1 if at least one band is NaN or infinite and 0 otherwise, the same
// layout display_bytes reads as nodata.
void nonfinite_pixels(const DisplayFrame& frame, uint8_t* out) {
    check_frame(frame);
    if (frame.n_pixels == 0) return;
    if (!out) throw std::invalid_argument("display: missing output buffer");
    const float* values = frame.values;
    const int64_t n_bands = frame.n_bands;
    util::for_range(frame.n_pixels, kGrain, [&](int64_t first, int64_t end) {
        for (int64_t i = first; i < end; ++i) {
            const float* px = values + i * n_bands;
            uint8_t bad = 0;
            for (int64_t b = 0; b < n_bands; ++b) bad |= !std::isfinite(px[b]);
            out[i] = bad;
        }
    });
}

// Regroups the values by band, so out needs n_pixels * n_bands floats and must not overlap the
// input. With 100 pixels of 3 bands, band 2 of pixel 5 moves from index 17 to 205.
void finite_planes(const DisplayFrame& frame, float* out) {
    check_frame(frame);
    if (frame.n_pixels == 0) return;
    if (!out) throw std::invalid_argument("display: missing output buffer");
    const float* values = frame.values;
    const int64_t n = frame.n_pixels;
    const int64_t n_bands = frame.n_bands;
    constexpr float kMax = std::numeric_limits<float>::max();
    util::for_range(n, kGrain, [&](int64_t first, int64_t end) {
        for (int64_t b = 0; b < n_bands; ++b) {
            float* plane = out + b * n;
            for (int64_t i = first; i < end; ++i) {
                const float v = values[i * n_bands + b];
                // Infinities become the largest finite float of their sign, NaN becomes 0, and
                // finite values pass unchanged.
                plane[i] = std::isnan(v) ? 0.0f : std::fmin(std::fmax(v, -kMax), kMax);
            }
        }
    });
}

}  // namespace klvr::codec
