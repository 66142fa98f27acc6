#pragma once
/// Lookups over decoded residual outliers: a frame's outliers are its ascending flat positions
/// ((row * W + col) * C + band) and their values. Dense frames, the pixel index of all frames
/// (entries sorted by pixel id, then frame, then band) and its series, and paired points.

#include <cstddef>
#include <cstdint>
#include <span>

namespace klvr::codec {

/// Writes each value at its position of a zeroed frame of frame_size floats. Throws
/// std::invalid_argument for mismatched lengths, std::out_of_range for a position outside.
void scatter_frame(std::span<const int64_t> positions, std::span<const float> values,
                   float* frame, uint64_t frame_size);

/// Output columns of the pixel index, each sized to the total outlier count.
struct PixelIndexColumns {
    int64_t* pixel;  ///< position / C, ascending
    int32_t* frame;
    int16_t* band;   ///< position % C
    float* value;
};

/// Builds the index from every frame's outliers (frame t = entry t), a stable sort by pixel
/// id of the frame-major collection. Throws std::invalid_argument for a band count outside
/// [1, 32768], more than 2^31 - 1 frames, mismatched lengths or a negative position.
void build_pixel_index(std::span<const std::span<const int64_t>> positions,
                       std::span<const std::span<const float>> values, int64_t C,
                       PixelIndexColumns out);

/// out (T x C, zeroed here) receives the entries of `pixel_id`. Throws std::out_of_range for an
/// entry whose frame or band lies outside T x C.
void pixel_series(std::span<const int64_t> pixel, std::span<const int32_t> frame,
                  std::span<const int16_t> band, std::span<const float> value, int64_t pixel_id,
                  int64_t T, int64_t C, float* out);

/// pixel_series of several pixels: out (N x T x C, zeroed here), block i for pixel_ids[i].
void pixel_series_many(std::span<const int64_t> pixel, std::span<const int32_t> frame,
                       std::span<const int16_t> band, std::span<const float> value,
                       std::span<const int64_t> pixel_ids, int64_t T, int64_t C, float* out);

/// out (N x C, zeroed here): row i holds the outliers of pixel rows[i] * W + cols[i] of one
/// frame. Searches the points with the outliers when the points outnumber them and their
/// pixel ids strictly increase, else the outliers with each point's bands.
void residual_points(std::span<const int64_t> positions, std::span<const float> values,
                     std::span<const int64_t> rows, std::span<const int64_t> cols, int64_t W,
                     int64_t C, float* out);

}  // namespace klvr::codec
