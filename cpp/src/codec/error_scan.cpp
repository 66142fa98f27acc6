/*
 * Picks the masked rows of a window as model inputs, then measures how far the predictions for
 * such rows lie from stored or source values, band by band. scan_window lists the rows with their
 * coordinates; scan_errors scales predictions and targets alike, sums the errors and, when a
 * threshold is given, sets the large ones aside as outliers. Both cut their work into fixed blocks
 * of kBlock rows, let each block write only to its own slots, and join the blocks in order on one
 * thread. The floating-point sums therefore do not depend on how the blocks were scheduled.
 */
#include "klvr/codec/error_scan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "klvr/util/half.h"
#include "klvr/util/parallel.h"

namespace klvr::codec {

namespace {

// Rows per block: the unit of work and of the summation order.
constexpr uint64_t kBlock = 8192;

}  // namespace

// Works in two passes over the same blocks: the first counts the set flags, the second fills
// arrays already sized to the total. A row number is frame * n_cells + cell, so with 100 cells row
// 205 takes the coordinates of cell 5 and times[2].
ScanWindow scan_window(const bool* mask, uint64_t start, uint64_t end, const float* cells,
                       int cell_dim, uint64_t n_cells, const float* times, uint64_t n_times) {
    if (cell_dim <= 0) throw std::invalid_argument("cell_dim must be positive, got " + std::to_string(cell_dim));
    if (n_cells == 0) throw std::invalid_argument("n_cells must be positive");
    if (end < start) {
        throw std::invalid_argument("window end " + std::to_string(end) + " is before its start " +
                                    std::to_string(start));
    }
    // end is exclusive, so it may equal the row count. This bound keeps r / n_cells inside times
    // in the second pass.
    if (end > n_cells * n_times) {
        throw std::invalid_argument("window end " + std::to_string(end) + " is beyond the " +
                                    std::to_string(n_cells * n_times) + " rows of " +
                                    std::to_string(n_times) + " frames");
    }
    const uint64_t n = end - start, nb = util::block_count(n, kBlock);
    // Block b stores its count at b + 1, so the running sum turns first[b] into the slot where
    // block b starts. Counts of 3, 0 and 2 become 0, 3, 3, 5, and the last entry is the total.
    std::vector<uint64_t> first(nb + 1, 0);
    util::for_blocks(n, kBlock, [&](uint64_t b, uint64_t lo, uint64_t hi) {
        first[b + 1] = static_cast<uint64_t>(std::count(mask + start + lo, mask + start + hi, true));
    });
    for (uint64_t b = 0; b < nb; ++b) first[b + 1] += first[b];
    ScanWindow w;
    // Each coordinate row is the cell's cell_dim floats followed by the frame's time.
    const size_t dim = static_cast<size_t>(cell_dim) + 1;
    w.rows.resize(first[nb]);
    w.coords.resize(first[nb] * dim);
    util::for_blocks(n, kBlock, [&](uint64_t b, uint64_t lo, uint64_t hi) {
        // Block b fills exactly the slots from first[b] up to first[b + 1], so blocks need no lock
        // and the rows come out in ascending order.
        uint64_t at = first[b];
        for (uint64_t r = start + lo; r < start + hi; ++r) {
            if (!mask[r]) continue;
            w.rows[at] = static_cast<int64_t>(r);
            float* c = w.coords.data() + at * dim;
            std::memcpy(c, cells + (r % n_cells) * static_cast<uint64_t>(cell_dim), sizeof(float) * cell_dim);
            c[cell_dim] = times[r / n_cells];
            ++at;
        }
    });
    return w;
}

namespace {

// Results of one block. model holds the errors of the bare prediction, kept those that remain once
// outliers are set aside. index, value, read and target run in parallel, one entry per outlier.
struct BlockSums {
    BandErrors model, kept;
    std::vector<int64_t> non_finite_reads;
    uint64_t blend_beyond = 0;
    std::vector<int64_t> index;
    std::vector<float> value, read, target;
};

// Both sides must have the same number of bands, since only the size of into is looked at.
void add_into(BandErrors& into, const BandErrors& part) {
    for (size_t b = 0; b < into.sse.size(); ++b) {
        into.sse[b] += part.sse[b];
        into.sae[b] += part.sae[b];
        into.max[b] = std::max(into.max[b], part.max[b]);
        into.count[b] += part.count[b];
    }
}

// Leaves count alone, which the caller raises for finite values only. d must be finite, because a
// single NaN would stay in the sums for good.
void add_error(BandErrors& e, int band, double d) {
    const double a = std::fabs(d);
    e.sse[band] += d * d;
    e.sae[band] += a;
    if (a > e.max[band]) e.max[band] = a;
}

struct Outlier {
    int64_t index;
    float value, read, target;
};

// A height of 0 means the scan has no grid, which is allowed only without a source. Otherwise a
// row must hold one whole block: 3 bands in 2 x 2 blocks need 12 columns.
void check_grid(const ScanGrid& g, const ErrorScale& s) {
    if (g.height == 0) {
        if (g.source) throw std::invalid_argument("a source grid needs its height and width");
        return;
    }
    if (g.height < 0 || g.width <= 0 || g.block_h < 1 || g.block_w < 1 ||
        static_cast<int64_t>(s.n_bands) * g.block_h * g.block_w != s.n_cols) {
        throw std::invalid_argument(
            "scan grid of " + std::to_string(g.height) + " x " + std::to_string(g.width) +
            " pixels in blocks of " + std::to_string(g.block_h) + " x " + std::to_string(g.block_w) +
            " does not fit rows of " + std::to_string(s.n_cols) + " columns of " +
            std::to_string(s.n_bands) + " bands");
    }
}

}  // namespace

// pred holds n rows in the order of rows. The target of entry i is read from the source by pixel,
// from values by position i when compact, or else from values by row number. All checks that can
// throw on bad rows come before the parallel part.
WindowErrors scan_errors(const int64_t* rows, size_t n, const float* pred, const void* values,
                         bool f16, uint64_t n_value_rows, const ErrorScale& s,
                         const ResidualBound& bound, bool compact, const ScanGrid& grid) {
    if (s.n_cols <= 0 || s.n_bands <= 0 || s.n_cols % s.n_bands != 0) {
        throw std::invalid_argument("n_cols (" + std::to_string(s.n_cols) + ") must be a positive multiple of n_bands (" +
                                    std::to_string(s.n_bands) + ")");
    }
    check_grid(grid, s);
    const bool from_source = grid.source != nullptr;
    if (compact && !from_source && n_value_rows != n) {
        throw std::invalid_argument("compact values must hold the " + std::to_string(n) + " rows scanned, got " +
                                    std::to_string(n_value_rows));
    }
    // Rounded up, so a height of 10 in blocks of 4 gives 3 block rows, the last reaching 2 pixel
    // rows past the edge.
    const int64_t hb = grid.height ? (grid.height + grid.block_h - 1) / grid.block_h : 0;
    const int64_t wb = grid.height ? (grid.width + grid.block_w - 1) / grid.block_w : 0;
    const uint64_t frame_values = static_cast<uint64_t>(grid.height) *
                                  static_cast<uint64_t>(grid.width) * static_cast<uint64_t>(s.n_bands);
    for (size_t i = 0; i < n; ++i) {
        // With compact values or a source the row number does not index values, so only its sign
        // is tested here.
        if (rows[i] < 0 || (!from_source && !compact && static_cast<uint64_t>(rows[i]) >= n_value_rows)) {
            throw std::out_of_range("rows[" + std::to_string(i) + "] = " + std::to_string(rows[i]) +
                                    " is outside the " + std::to_string(n_value_rows) + " stored rows");
        }
        if (from_source) {
            const uint64_t frame = static_cast<uint64_t>(rows[i]) / static_cast<uint64_t>(hb * wb);
            // The source must hold the row's whole frame, which covers every pixel the row can
            // touch.
            if ((frame + 1) * frame_values > grid.n_source_values) {
                throw std::out_of_range("rows[" + std::to_string(i) + "] = " + std::to_string(rows[i]) +
                                        " lies in frame " + std::to_string(frame) + ", beyond the source's " +
                                        std::to_string(grid.n_source_values / frame_values) + " frames");
            }
        }
    }
    const int nc = s.n_cols, nbands = s.n_bands;
    const bool split = bound.threshold != nullptr;
    std::vector<BlockSums> parts(util::block_count(n, kBlock));
    util::for_blocks(n, kBlock, [&](uint64_t blk, uint64_t lo, uint64_t hi) {
        BlockSums& p = parts[blk];
        p.model = BandErrors(nbands);
        if (split) p.kept = BandErrors(nbands);
        p.non_finite_reads.assign(nbands, 0);
        for (uint64_t i = lo; i < hi; ++i) {
            const uint64_t row = static_cast<uint64_t>(rows[i]);
            int64_t frame = 0, y0 = 0, x0 = 0;
            if (grid.height) {
                // Finds the frame and the top left pixel of the row's block. With hb 3, wb 4 and 4
                // x 4 blocks, row 17 is cell 5 of frame 1 and starts at pixel (4, 4).
                const int64_t cells = hb * wb, r = static_cast<int64_t>(row);
                frame = r / cells;
                y0 = (r % cells) / wb * grid.block_h;
                x0 = (r % cells) % wb * grid.block_w;
            }
            for (int c = 0; c < nc; ++c) {
                // Bands vary fastest within a row, then the block's pixels from left to right and
                // down. With 3 bands and 2 x 2 blocks, column 7 is band 1 of the pixel one below
                // the block's corner.
                const int b = c % nbands;
                int64_t pixel = -1;  // its flat pixel, when the scan has a grid and it lies on it
                if (grid.height) {
                    const int64_t at = c / nbands;
                    const int64_t y = y0 + at / grid.block_w, x = x0 + at % grid.block_w;
                    if (y < grid.height && x < grid.width) pixel = (frame * grid.height + y) * grid.width + x;
                }
                // Values past the frame's edge have no source pixel and enter no sum. Stored
                // values do exist there: they count in the error sums, but not as non-finite
                // reads, blend_beyond or outliers.
                if (from_source && pixel < 0) continue;
                // each product and sum rounded on its own, as the reader decodes
                const float pv = pred[i * nc + c] * s.pred_scale[c];
                float prediction = pv + s.offset[c];
                // The logarithm is undone after scale and offset, for prediction and target alike,
                // so errors are in the units of the data.
                if (s.use_log) prediction = std::expm1(prediction);
                float target;
                if (from_source) {
                    // Source values are taken as they stand, without scale, offset or expm1, so
                    // they must already be in the units of the finished prediction.
                    target = grid.source[static_cast<uint64_t>(pixel) * nbands + b];
                } else {
                    const uint64_t at = (compact ? i : row) * nc + c;
                    const float v = f16 ? util::half_to_float(static_cast<const uint16_t*>(values)[at])
                                        : static_cast<const float*>(values)[at];
                    const float tv = v * s.value_scale[c];
                    target = tv + s.offset[c];
                    if (s.use_log) target = std::expm1(target);
                }
                double d = static_cast<double>(target) - static_cast<double>(prediction);
                const bool finite = std::isfinite(d);
                // A NaN or infinity on either side becomes an error of 0, which keeps the sums
                // finite; count leaves the value out.
                if (!finite) d = 0.0;
                if (std::isfinite(target) && !std::isfinite(prediction) &&
                    (!grid.height || pixel >= 0)) {
                    ++p.non_finite_reads[b];
                }
                add_error(p.model, b, d);
                p.model.count[b] += finite ? 1.0 : 0.0;
                if (!split) continue;
                const ResidualRoom room = residual_room(bound.threshold[c], bound.margin, target);
                // Non-finite pairs also go here, with their error of 0, so they never become
                // outliers.
                if (std::fabs(d) < room.kept || !finite) {
                    add_error(p.kept, b, d);
                    // Counts errors small enough to be kept but not below the blend limit. The
                    // negated test also counts a NaN limit.
                    if (finite && !(std::fabs(d) < room.blend) && (!grid.height || pixel >= 0)) {
                        ++p.blend_beyond;
                    }
                } else if (d != 0.0 && (!grid.height || pixel >= 0)) {
                    p.index.push_back(grid.height ? pixel * nbands + b : static_cast<int64_t>(row * nc + c));
                    p.value.push_back(static_cast<float>(d));
                    p.read.push_back(prediction);
                    p.target.push_back(target);
                }
            }
        }
    });
    WindowErrors out;
    out.model = BandErrors(nbands);
    if (split) out.kept = BandErrors(nbands);
    out.non_finite_reads.assign(nbands, 0);
    size_t total = 0;
    for (const BlockSums& p : parts) total += p.index.size();
    std::vector<Outlier> found;
    found.reserve(total);
    // Block order fixes the rounding of the sums and keeps the outliers in the order of rows.
    for (const BlockSums& p : parts) {
        add_into(out.model, p.model);
        if (split) add_into(out.kept, p.kept);
        for (int b = 0; b < nbands; ++b) out.non_finite_reads[b] += p.non_finite_reads[b];
        out.blend_beyond += p.blend_beyond;
        for (size_t k = 0; k < p.index.size(); ++k) {
            found.push_back({p.index[k], p.value[k], p.read[k], p.target[k]});
        }
    }
    // On a frame 4 pixels wide in 2 x 2 blocks, the first block lists pixels 0, 1, 4, 5 before the
    // second lists 2, 3. Blocks of one pixel have no such interleaving and skip the sort.
    if (grid.height && grid.block_h * grid.block_w > 1) {
        // the pixels of a block row are not in pixel order
        util::sort(found.begin(), found.end(),
                   [](const Outlier& a, const Outlier& b) { return a.index < b.index; });
    }
    out.outlier_index.resize(total);
    out.outlier_value.resize(total);
    out.outlier_read.resize(total);
    out.outlier_target.resize(total);
    for (size_t k = 0; k < total; ++k) {
        out.outlier_index[k] = found[k].index;
        out.outlier_value[k] = found[k].value;
        out.outlier_read[k] = found[k].read;
        out.outlier_target[k] = found[k].target;
    }
    return out;
}

}  // namespace klvr::codec
