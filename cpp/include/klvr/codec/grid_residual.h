#pragma once
/// Residual correction of a decimated grid: a chunk's dense residual frame sampled at the
/// cartesian product of row and column indices and added to the grid's decoded values, and
/// the chunk's NoData mask on the same grid.

#include <cstdint>

namespace klvr::codec {

/// A dense residual frame: frame_h * frame_w pixels of frame_bands float32 values (row,
/// column, band).
struct ResidualFrame {
    const float* values = nullptr;
    int64_t frame_h = 0;
    int64_t frame_w = 0;
    int64_t frame_bands = 0;
};

/// values: n_rows * n_cols * n_bands floats (row, column, band), changed in place: cell
/// (i, j) band b gains frame[rows[i], cols[j], b], or band 0 of the frame for every band when
/// the frame has one band. NaN stays NaN. Throws std::invalid_argument for a frame whose band
/// count is neither 1 nor n_bands, and std::out_of_range for an index outside the frame;
/// nothing is changed then.
void add_residual_grid(float* values, int64_t n_rows, int64_t n_cols, int64_t n_bands,
                       const ResidualFrame& frame, const int64_t* rows, const int64_t* cols);

/// The NoData mask and the residual correction of a decimated grid in one pass: cell (i, j)
/// becomes NaN in every band where the n_rows * n_cols byte grid nodata is non-zero, and
/// otherwise gains the residual as add_residual_grid adds it. Either nodata or frame may be
/// nullptr (then that step is left out); with a frame the same errors are thrown, before
/// anything is changed.
void correct_grid(float* values, int64_t n_rows, int64_t n_cols, int64_t n_bands,
                  const uint8_t* nodata, const ResidualFrame* frame, const int64_t* rows,
                  const int64_t* cols);

}  // namespace klvr::codec
