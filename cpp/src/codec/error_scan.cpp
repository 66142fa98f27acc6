#include "klvr/codec/error_scan.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "klvr/util/half.h"

namespace klvr::codec {

namespace {

// Rows per block: the unit of work and of the summation order.
constexpr uint64_t kBlock = 8192;

uint64_t n_blocks(uint64_t n) { return (n + kBlock - 1) / kBlock; }

}  // namespace

ScanWindow scan_window(const bool* mask, uint64_t start, uint64_t end, const float* cells,
                       int cell_dim, uint64_t n_cells, const float* times, uint64_t n_times) {
    if (cell_dim <= 0) throw std::invalid_argument("cell_dim must be positive, got " + std::to_string(cell_dim));
    if (n_cells == 0) throw std::invalid_argument("n_cells must be positive");
    if (end < start) {
        throw std::invalid_argument("window end " + std::to_string(end) + " is before its start " +
                                    std::to_string(start));
    }
    if (end > n_cells * n_times) {
        throw std::invalid_argument("window end " + std::to_string(end) + " is beyond the " +
                                    std::to_string(n_cells * n_times) + " rows of " +
                                    std::to_string(n_times) + " frames");
    }
    const uint64_t n = end - start, nb = n_blocks(n);
    std::vector<uint64_t> first(nb + 1, 0);
    tbb::parallel_for(uint64_t{0}, nb, [&](uint64_t b) {
        const bool* m = mask + start + b * kBlock;
        first[b + 1] = static_cast<uint64_t>(std::count(m, m + std::min(kBlock, n - b * kBlock), true));
    });
    for (uint64_t b = 0; b < nb; ++b) first[b + 1] += first[b];
    ScanWindow w;
    const size_t dim = static_cast<size_t>(cell_dim) + 1;
    w.rows.resize(first[nb]);
    w.coords.resize(first[nb] * dim);
    tbb::parallel_for(uint64_t{0}, nb, [&](uint64_t b) {
        uint64_t at = first[b];
        const uint64_t lo = start + b * kBlock, hi = std::min(lo + kBlock, end);
        for (uint64_t r = lo; r < hi; ++r) {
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

struct BlockSums {
    BandErrors model, kept;
    std::vector<int64_t> index;
    std::vector<float> value;
};

void add_into(BandErrors& into, const BandErrors& part) {
    for (size_t b = 0; b < into.sse.size(); ++b) {
        into.sse[b] += part.sse[b];
        into.sae[b] += part.sae[b];
        into.max[b] = std::max(into.max[b], part.max[b]);
        into.count[b] += part.count[b];
    }
}

}  // namespace

WindowErrors scan_errors(const int64_t* rows, size_t n, const float* pred, const void* values,
                         bool f16, uint64_t n_value_rows, const ErrorScale& s,
                         const float* threshold, bool compact) {
    if (s.n_cols <= 0 || s.n_bands <= 0 || s.n_cols % s.n_bands != 0) {
        throw std::invalid_argument("n_cols (" + std::to_string(s.n_cols) + ") must be a positive multiple of n_bands (" +
                                    std::to_string(s.n_bands) + ")");
    }
    if (compact && n_value_rows != n) {
        throw std::invalid_argument("compact values must hold the " + std::to_string(n) + " rows scanned, got " +
                                    std::to_string(n_value_rows));
    }
    for (size_t i = 0; i < n; ++i) {
        if (rows[i] < 0 || (!compact && static_cast<uint64_t>(rows[i]) >= n_value_rows)) {
            throw std::out_of_range("rows[" + std::to_string(i) + "] = " + std::to_string(rows[i]) +
                                    " is outside the " + std::to_string(n_value_rows) + " stored rows");
        }
    }
    const int nc = s.n_cols, nbands = s.n_bands;
    const uint64_t nb = n_blocks(n);
    std::vector<BlockSums> parts(nb);
    tbb::parallel_for(uint64_t{0}, nb, [&](uint64_t blk) {
        BlockSums& p = parts[blk];
        p.model = BandErrors(nbands);
        if (threshold) p.kept = BandErrors(nbands);
        const uint64_t lo = blk * kBlock, hi = std::min<uint64_t>(lo + kBlock, n);
        for (uint64_t i = lo; i < hi; ++i) {
            const uint64_t row = static_cast<uint64_t>(rows[i]);
            for (int c = 0; c < nc; ++c) {
                const uint64_t at = (compact ? i : row) * nc + c;
                const float v = f16 ? util::half_to_float(static_cast<const uint16_t*>(values)[at])
                                    : static_cast<const float*>(values)[at];
                // each product and sum rounded on its own, as the reader decodes
                const float tv = v * s.value_scale[c];
                const float target = tv + s.offset[c];
                const float pv = pred[i * nc + c] * s.pred_scale[c];
                const float prediction = pv + s.offset[c];
                float d = target - prediction;
                const bool finite = std::isfinite(d);
                if (!finite) d = 0.0f;
                const int b = c % nbands;
                const double a = static_cast<double>(std::fabs(d));
                p.model.sse[b] += static_cast<double>(d) * static_cast<double>(d);
                p.model.sae[b] += a;
                if (a > p.model.max[b]) p.model.max[b] = a;
                p.model.count[b] += finite ? 1.0 : 0.0;
                if (!threshold) continue;
                if (std::fabs(d) < threshold[c]) {
                    p.kept.sse[b] += static_cast<double>(d) * static_cast<double>(d);
                    p.kept.sae[b] += a;
                    if (a > p.kept.max[b]) p.kept.max[b] = a;
                } else if (d != 0.0f) {
                    p.index.push_back(static_cast<int64_t>(row * nc + c));
                    p.value.push_back(d);
                }
            }
        }
    });
    WindowErrors out;
    out.model = BandErrors(nbands);
    if (threshold) out.kept = BandErrors(nbands);
    size_t total = 0;
    for (const BlockSums& p : parts) total += p.index.size();
    out.outlier_index.reserve(total);
    out.outlier_value.reserve(total);
    for (const BlockSums& p : parts) {
        add_into(out.model, p.model);
        if (threshold) add_into(out.kept, p.kept);
        out.outlier_index.insert(out.outlier_index.end(), p.index.begin(), p.index.end());
        out.outlier_value.insert(out.outlier_value.end(), p.value.begin(), p.value.end());
    }
    return out;
}

}  // namespace klvr::codec
