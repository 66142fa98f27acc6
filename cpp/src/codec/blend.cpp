/*
 * Averages overlapping pieces of float data cell by cell: each cell holds a run of bands, and
 * pieces are added times a weight while the weights are summed alongside. There are two ways
 * through. The stepwise one adds windows or points to a caller-held sum of acc and wsum, then
 * divides acc by wsum in place, so the division must come once, after the last add. The other
 * takes all shares of a point set at once and sums and divides them block by block, keeping its
 * weight sums to itself. In both, a cell that gathered no positive weight ends as NaN.
 */
#include "klvr/codec/blend.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "klvr/util/parallel.h"

namespace klvr::codec {
namespace {

// the fewest cells of a window blend worth a task of their own
constexpr int64_t kBlendTaskCells = 4096;

// Adds one cell unless a band is not finite; the weight it took.
inline float add_cell(float* acc, const float* v, int64_t nb, float w) {
    bool finite = true;  // tested whole: the bands are finite almost always
    for (int64_t b = 0; b < nb; ++b) finite &= std::isfinite(v[b]);
    // One bad band drops the whole cell. The bands share a single weight sum, so adding only the
    // good ones would leave the others divided by a weight they never received. The 0 returned
    // keeps that sum in step with acc.
    if (!finite) return 0.0f;
    for (int64_t b = 0; b < nb; ++b) acc[b] += w * v[b];
    return w;
}

// Entries [q0, q1) of a share into the sums of the result points [p0, p1); false when an
// entry lies outside them (skipped).
bool add_share(float* __restrict acc, float* __restrict wsum, int64_t nf, int64_t nb,
               int64_t p0, int64_t p1, const PointShare& sh, int64_t q0, int64_t q1) {
    bool inside = true;
    const int64_t* __restrict points = sh.points;
    const int64_t* __restrict frames = sh.frames;
    const float* __restrict values = sh.values;
    const float* __restrict weights = sh.weights;
    const int64_t sf = sh.n_frames;
    for (int64_t q = q0; q < q1; ++q) {
        // Blocks are summed by different tasks, so an entry outside this one must not be written:
        // its cell lies beyond wsum and may belong to another task.
        if (points[q] < p0 || points[q] >= p1) {
            inside = false;
            continue;
        }
        const int64_t local = points[q] - p0;
        const float w = weights[q];
        for (int64_t f = 0; f < sf; ++f) {
            // acc and wsum begin at point p0, hence the local index. With nf 3, point p0 + 2 and
            // frame 1 give cell 7. The values are packed by the share's own frame count sf, which
            // may differ from nf.
            const int64_t cell = local * nf + frames[f];
            wsum[cell] += add_cell(acc + cell * nb, values + (q * sf + f) * nb, nb, w);
        }
    }
    return inside;
}

// Zero cells are a valid, empty sum; zero bands are not. The pointers are not looked at.
void check_sum(const BlendSum& s) {
    if (s.n_cells < 0 || s.n_bands < 1) {
        throw std::invalid_argument("blend sum of " + std::to_string(s.n_cells) + " cells of " +
                                    std::to_string(s.n_bands) + " bands");
    }
}

}  // namespace

// Adds a piece of piece_h rows by piece_w columns with its top left cell at (row_off, col_off);
// cell (i, j) weighs wy[i] * wx[j]. It only adds, so acc and wsum must be zeroed before the first
// call. Nothing locks them, so calls whose windows overlap must not run at the same time.
void blend_add_window(const BlendSum& s, int64_t sum_w, const float* piece, int64_t piece_h,
                      int64_t piece_w, int64_t row_off, int64_t col_off, const float* wy,
                      const float* wx) {
    check_sum(s);
    const int64_t sum_h = sum_w > 0 ? s.n_cells / sum_w : 0;
    // The product test rejects a width that does not divide the cells: 20 cells at width 6 give
    // height 3, and 18 is not 20. The offsets are compared with a difference because row_off +
    // piece_h could overflow.
    if (sum_w <= 0 || sum_h * sum_w != s.n_cells || piece_h < 0 || piece_w < 0 ||
        row_off < 0 || col_off < 0 || row_off > sum_h - piece_h || col_off > sum_w - piece_w) {
        throw std::invalid_argument(
            "window of " + std::to_string(piece_h) + "x" + std::to_string(piece_w) + " at (" +
            std::to_string(row_off) + ", " + std::to_string(col_off) +
            ") does not lie in a blend grid of " + std::to_string(s.n_cells) + " cells, " +
            std::to_string(sum_w) + " wide");
    }
    const int64_t nb = s.n_bands;
    auto add_rows = [&](int64_t i0, int64_t i1) {
        for (int64_t i = i0; i < i1; ++i) {
            const int64_t cell0 = (row_off + i) * sum_w + col_off;
            const float* src = piece + i * piece_w * nb;
            for (int64_t j = 0; j < piece_w; ++j) {
                s.wsum[cell0 + j] +=
                    add_cell(s.acc + (cell0 + j) * nb, src + j * nb, nb, wy[i] * wx[j]);
            }
        }
    };
    // a small window's piece is done before a worker woken for it would start
    const int64_t grain = std::max<int64_t>(8, kBlendTaskCells / std::max<int64_t>(piece_w, 1));
    // Each piece row writes its own grid row, so rows can be split freely. A piece 256 wide gets a
    // grain of 16 rows; one 1000 wide would get 4 and is raised to 8.
    util::for_range(piece_h, grain, add_rows);
}

// Adds values given for a list of points at a list of frames, with one weight per point that holds
// for all its frames. Both lists are checked in full before the first add, so a bad index throws
// with the sums untouched.
void blend_add_points(const BlendSum& s, int64_t sum_frames, const float* piece,
                      int64_t n_points, int64_t n_frames, const int64_t* points,
                      const int64_t* frames, const float* weights) {
    check_sum(s);
    const int64_t n_sum_points = sum_frames > 0 ? s.n_cells / sum_frames : 0;
    if (sum_frames <= 0 || n_sum_points * sum_frames != s.n_cells) {
        throw std::invalid_argument("blend sum of " + std::to_string(s.n_cells) +
                                    " cells is not whole points of " +
                                    std::to_string(sum_frames) + " frames");
    }
    for (int64_t f = 0; f < n_frames; ++f) {
        if (frames[f] < 0 || frames[f] >= sum_frames) {
            throw std::invalid_argument("frame " + std::to_string(frames[f]) +
                                        " outside a blend sum of " +
                                        std::to_string(sum_frames) + " frames");
        }
    }
    for (int64_t p = 0; p < n_points; ++p) {
        if (points[p] < 0 || points[p] >= n_sum_points) {
            throw std::invalid_argument("point " + std::to_string(points[p]) +
                                        " outside a blend sum of " +
                                        std::to_string(n_sum_points) + " points");
        }
    }
    const int64_t nb = s.n_bands;
    // Distinct points of one call touch distinct cells; a repeated point would race, so the
    // caller passes each point once.
    util::for_range(n_points, 1024, [&](int64_t first, int64_t end) {
        for (int64_t p = first; p < end; ++p) {
            for (int64_t f = 0; f < n_frames; ++f) {
                // Cells run frame by frame within a point: with 5 frames per point, point 3 at
                // frame 2 is cell 17. The piece is packed by position in the lists, not by the
                // indices they hold.
                const int64_t cell = points[p] * sum_frames + frames[f];
                s.wsum[cell] += add_cell(s.acc + cell * nb, piece + (p * n_frames + f) * nb, nb,
                                         weights[p]);
            }
        }
    });
}

// Turns the sums in acc into means and leaves wsum as it was. A second call would divide again,
// and anything added afterwards would mix with means. Example: 2 at weight 1 and 4 at weight 3 sum
// to 14 over 4, giving 3.5.
void blend_finish(const BlendSum& s) {
    check_sum(s);
    const int64_t nb = s.n_bands;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    util::for_range(s.n_cells, 4096, [&](int64_t first, int64_t end) {
        for (int64_t c = first; c < end; ++c) {
            float* v = s.acc + c * nb;
            const float w = s.wsum[c];
            for (int64_t b = 0; b < nb; ++b) v[b] = w > 0.0f ? v[b] / w : nan;
        }
    });
}

// Overwrites out whole, so it needs no clearing beforehand. A bad frame throws before out is
// touched; a bad point is found during the work and throws after out has been written.
void blend_point_shares(float* out, int64_t n_points, int64_t n_frames, int64_t n_bands,
                        const std::vector<PointShare>& shares) {
    if (n_points < 0 || n_frames < 0 || n_bands < 1) {
        throw std::invalid_argument("blend of " + std::to_string(n_points) + " points at " +
                                    std::to_string(n_frames) + " frames of " +
                                    std::to_string(n_bands) + " bands");
    }
    for (size_t s = 0; s < shares.size(); ++s) {
        const PointShare& sh = shares[s];
        for (int64_t f = 0; f < sh.n_frames; ++f) {
            if (sh.frames[f] < 0 || sh.frames[f] >= n_frames) {
                throw std::invalid_argument("share " + std::to_string(s) + ": frame " +
                                            std::to_string(sh.frames[f]) + " outside a blend of " +
                                            std::to_string(n_frames) + " frames");
            }
        }
    }
    // True for an entry out of range or not above its predecessor, so a repeated point counts as
    // bad too. If no entry is bad, the list is strictly ascending.
    auto bad = [n_points](const PointShare& sh, int64_t p) {
        const int64_t v = sh.points[p];
        return v < 0 || v >= n_points || (p > 0 && v <= sh.points[p - 1]);
    };
    const int64_t nb = n_bands, nf = n_frames;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // About 2048 cells per block: 12 frames give 170 points, and more than 2048 frames give one.
    // 1000 points then make 6 blocks, the last one shorter. The block size ignores the number of
    // threads.
    const int64_t block = std::max<int64_t>(1, 2048 / std::max<int64_t>(1, nf));
    const int64_t n_blocks = std::max<int64_t>(1, (n_points + block - 1) / block);
    // Tasks only raise this flag; the error itself is built after the loop, on the calling thread.
    std::atomic<bool> faulty{false};
    // Task b checks the b-th slice of every share's points, then sums and finishes the b-th
    // block of result points in place; a share's points in the block are found by search, as
    // they ascend (an entry out of the block, possible only when they do not, is skipped).
    auto run = [&](int64_t b) {
        for (const PointShare& sh : shares) {
            // The slices meet without gap or overlap: 10 points over 4 blocks split at 0, 2, 5, 7
            // and 10. The check at a slice's first entry looks back into the slice before it, so
            // the borders are covered as well.
            const int64_t q1 = sh.n_points * (b + 1) / n_blocks;
            for (int64_t q = sh.n_points * b / n_blocks; q < q1; ++q) {
                if (bad(sh, q)) {
                    faulty.store(true, std::memory_order_relaxed);
                    break;
                }
            }
        }
        const int64_t p0 = b * block, p1 = std::min(n_points, (b + 1) * block);
        float* acc = out + p0 * nf * nb;
        std::fill(acc, out + p1 * nf * nb, 0.0f);
        std::vector<float> wsum(static_cast<size_t>((p1 - p0) * nf), 0.0f);
        // Shares are added in list order and a cell belongs to one task, so rounding does not
        // depend on how tasks are scheduled.
        for (const PointShare& sh : shares) {
            const int64_t* lo = std::lower_bound(sh.points, sh.points + sh.n_points, p0);
            const int64_t* hi = std::lower_bound(lo, sh.points + sh.n_points, p1);
            if (!add_share(acc, wsum.data(), nf, nb, p0, p1, sh, lo - sh.points,
                           hi - sh.points)) {
                faulty.store(true, std::memory_order_relaxed);
            }
        }
        for (int64_t c = 0; c < (p1 - p0) * nf; ++c) {
            float* v = acc + c * nb;
            const float w = wsum[c];
            if (w == 1.0f) continue;  // x / 1 is x
            for (int64_t k = 0; k < nb; ++k) v[k] = w > 0.0f ? v[k] / w : nan;
        }
    };
    util::for_each(n_blocks, run);
    if (!faulty.load()) return;
    // Searches again from the start, so the message names the first bad entry in share order,
    // whichever task noticed one first.
    for (size_t s = 0; s < shares.size(); ++s) {
        const PointShare& sh = shares[s];
        for (int64_t p = 0; p < sh.n_points; ++p) {
            if (!bad(sh, p)) continue;
            const int64_t v = sh.points[p];
            throw std::invalid_argument(
                "share " + std::to_string(s) + ": point " + std::to_string(v) + " at " +
                std::to_string(p) +
                (v < 0 || v >= n_points
                     ? " outside a blend of " + std::to_string(n_points) + " points"
                     : std::string(" does not follow ") + std::to_string(sh.points[p - 1])));
        }
    }
    throw std::invalid_argument("blend shares whose points do not ascend");
}

}  // namespace klvr::codec
