#include "klvr/engine/trainer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "klvr/engine/field.h"
#include "klvr/engine/gemm.h"
#include "klvr/engine/hash_grid.h"
#include "klvr/util/parallel.h"
#include "point_order_internal.h"

namespace klvr::engine {
namespace {

// Samples per task. Fixed (not derived from the thread count) so that the partial sums, and
// so every result, are the same whatever the number of threads.
constexpr size_t kChunk = 512;
// Samples whose activations are kept at once inside a task (they stay in the core's cache).
constexpr size_t kBlock = 128;

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

uint64_t splitmix64(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

/// Uniform in [0, 1) from a 64-bit key.
double unit_uniform(uint64_t key) { return static_cast<double>(splitmix64(key) >> 11) * 0x1.0p-53; }

// One grid level as the table scatter needs it.
struct LevelRef {
    const HashGrid* grid;
    int index;     // level within its grid
    const LevelParams* params;
    int parts;     // tasks of the level's scatter: 1, or its sample segments
    bool segmented;  // small table: scattered by sample segments into private partials
    int features;
    size_t base;   // first weight of the level's grid in the flat buffer
    // first decoder input column of the level's features; the level's n samples of feature
    // gradients start at column * n in the level-major gradient buffer
    size_t column;
};

enum class Pass { Forward, Loss, SampleError, Gradient };

// Receives a range of weights whose gradient is complete.
using RangeReady = std::function<void(size_t, size_t)>;

struct Scratch {
    FieldScratch field;       // coordinates and features of one block
    std::vector<float> act;   // outputs of every layer for one block
    std::vector<float> dz_a, dz_b, tmp;
};

// Thread time of one task's phases, in milliseconds.
struct PhaseTimes {
    double hash_forward = 0, mlp_forward = 0, loss = 0, mlp_input_gradient = 0, mlp_weight_gradient = 0;

    double total() const { return hash_forward + mlp_forward + loss + mlp_input_gradient + mlp_weight_gradient; }
    void add(const PhaseTimes& o) {
        hash_forward += o.hash_forward;
        mlp_forward += o.mlp_forward;
        loss += o.loss;
        mlp_input_gradient += o.mlp_input_gradient;
        mlp_weight_gradient += o.mlp_weight_gradient;
    }
};

// Clock readings only when a step is profiled.
struct Stopwatch {
    bool on;
    Clock::time_point last = on ? Clock::now() : Clock::time_point{};
    // Milliseconds since the previous lap (0 when off).
    double lap() {
        if (!on) return 0.0;
        const Clock::time_point now = Clock::now();
        const double ms = ms_between(last, now);
        last = now;
        return ms;
    }
};

// What one pass over the samples reads and writes.
struct PassArgs {
    const float* w;
    const float* coords;
    const float* targets;
    size_t n;
    const float* loss_w;
    Pass pass;
    float* out;          // Pass::Forward: n rows of outputs
    double* sample_err;  // Pass::SampleError: per-sample weighted squared error
};

}  // namespace

// One task of the grid scatter: the elements [first, end) of a level's table, or for a
// segmented level one segment of the samples over the whole table.
struct ScatterPart {
    size_t level;
    uint64_t first, end;
    size_t segment;
};

// A level whose table holds at most this many floats is scattered by segments of the samples,
// each into a private partial that stays in the core's cache, the partials then summed in
// segment order: a small table's single task would otherwise be the step's longest.
constexpr uint64_t kSegmentedLevelFloats = uint64_t{1} << 16;
// Segments per segmented level, and the fewest samples per segment; both fixed, so the sums do
// not depend on the thread count.
constexpr size_t kMaxScatterSegments = 8;
constexpr size_t kMinScatterSegment = 4096;

struct Trainer::Impl {
    Field field;
    std::vector<LevelRef> levels;
    std::vector<ScatterPart> scatter_parts;  // the large levels' tasks; segment tasks are added per pass
    std::vector<ScatterPart> pass_parts;
    std::map<const HashGrid*, uint64_t> segment_prefix;  // floats of a grid's segmented levels
    std::map<const HashGrid*, std::vector<float>> segment_partials;  // [segment][prefix]
    PackedMlp packed;              // the MLP transposed for the forward products; kept across passes
    int n_out = 0;
    size_t mlp_offset = 0, mlp_size = 0;
    std::vector<size_t> act_offset;  // per layer output, in floats per sample
    size_t act_stride = 0, max_width = 0;
    std::vector<float> dfeat;        // feature gradients, level-major: [level][sample][level feature]
    std::vector<float> coarse;       // the batch's space-time grid positions, for the scatter
    std::vector<float> partial_dw;   // per task MLP gradient: [task][mlp weight]
    std::vector<double> partial_loss;
    std::vector<PhaseTimes> partial_ms;
    util::PerThread<Scratch> scratch;

    explicit Impl(const ModelConfig& c) : field(c) {
        auto add_grid = [&](const HashGrid& g, size_t base, size_t& column) {
            const uint64_t nf = static_cast<uint64_t>(g.n_features_per_level());
            // the segmented levels are the grid's first ones, so their partials are one prefix
            bool small = true;
            for (const LevelParams& lv : g.levels()) {
                const uint64_t floats = lv.size * nf;
                small = small && floats <= kSegmentedLevelFloats;
                const size_t l = levels.size();
                if (small) {
                    segment_prefix[&g] = lv.offset + floats;
                    levels.push_back({&g, static_cast<int>(&lv - g.levels().data()), &lv, 0, true,
                                      g.n_features_per_level(), base, column});
                } else {
                    // One task per large table: cut into table ranges, every part would find the
                    // corners of all the samples again, which cost more than the parts gained.
                    scatter_parts.push_back({l, lv.offset, lv.offset + floats, 0});
                    levels.push_back({&g, static_cast<int>(&lv - g.levels().data()), &lv, 1, false,
                                      g.n_features_per_level(), base, column});
                }
                column += static_cast<size_t>(g.n_features_per_level());
            }
        };
        size_t column = 0;
        add_grid(field.spatial(), field.spatial_offset(), column);
        if (const HashGrid* t = field.phenology()) add_grid(*t, field.phenology_offset(), column);
        n_out = field.output_dim();
        mlp_offset = field.decoder_offset();
        mlp_size = field.mlp().n_params;
        pack_mlp_into(field.mlp(), std::vector<float>(mlp_size, 0.0f).data(), packed);
        size_t per_sample = 0;
        max_width = packed.max_width;
        for (const auto& q : packed.layers) {
            act_offset.push_back(per_sample);
            per_sample += q.m;
        }
        act_stride = per_sample;
    }

    // Whether scatter part a is expected to take longer than b: more corners per sample, then
    // a larger table (more of its lines missed).
    bool longer(const ScatterPart& a, const ScatterPart& b) const {
        const LevelRef& la = levels[a.level];
        const LevelRef& lb = levels[b.level];
        if (la.grid->dim() != lb.grid->dim()) return la.grid->dim() > lb.grid->dim();
        return la.params->size > lb.params->size;
    }

    Scratch& local_scratch() {
        Scratch& s = scratch.local();
        if (s.act.empty()) {
            field.prepare_scratch(s.field, kBlock);
            s.act.resize(kBlock * act_stride);
            s.dz_a.resize(kBlock * max_width);
            s.dz_b.resize(kBlock * max_width);
            s.tmp.resize(max_width * max_width);
        }
        return s;
    }

    // Input rows of layer i for the block in S (row stride packed.layers[i].k).
    const float* layer_input(const Scratch& S, size_t i) const {
        return i == 0 ? S.field.features.data() : S.act.data() + kBlock * act_offset[i - 1];
    }

    // --- the phases of one block of nb samples starting at sample b0

    // Hash forward: the grids' features of the block, ones in the padding columns.
    void encode_block(Scratch& S, const float* w, const float* coords, size_t b0, size_t nb) const {
        std::memcpy(S.field.xyt.data(), coords + b0 * 3, sizeof(float) * 3 * nb);
        field.encode_tile(w, nb, S.field);
    }

    // MLP forward: every layer's output kept for the backward phase.
    void mlp_forward_block(Scratch& S, size_t nb) const {
        const size_t L = packed.layers.size();
        for (size_t i = 0; i < L; ++i) {
            const auto& q = packed.layers[i];
            gemm_rows(layer_input(S, i), q.k, nb, q.k, packed.data.data() + q.offset, q.m, q.m,
                      S.act.data() + kBlock * act_offset[i], q.m, i + 1 < L);
        }
    }

    // Loss: each sample's weighted squared error added to `loss` in sample order; for
    // Pass::Gradient also the output gradient dZ (rows of the last block's width) in S.dz_a,
    // for Pass::Forward the outputs.
    void loss_block(Scratch& S, const PassArgs& a, size_t b0, size_t nb, double& loss) const {
        const size_t ldp = packed.layers.back().m;
        const float* pred = S.act.data() + kBlock * act_offset.back();
        const double norm = 1.0 / (static_cast<double>(a.n) * n_out);
        float* dZ = S.dz_a.data();
        for (size_t b = 0; b < nb; ++b) {
            const float* p = pred + b * ldp;
            if (a.pass == Pass::Forward) {
                std::memcpy(a.out + (b0 + b) * n_out, p, sizeof(float) * n_out);
                continue;
            }
            const float* t = a.targets + (b0 + b) * n_out;
            double err = 0.0;
            for (int j = 0; j < n_out; ++j) {
                const float d = p[j] - t[j];
                err += static_cast<double>(a.loss_w[j]) * d * d;
                if (a.pass == Pass::Gradient) dZ[b * ldp + j] = static_cast<float>(2.0 * a.loss_w[j] * d * norm);
            }
            if (a.pass == Pass::Gradient) {
                for (size_t j = static_cast<size_t>(n_out); j < ldp; ++j) dZ[b * ldp + j] = 0.0f;
            }
            if (a.sample_err) a.sample_err[b0 + b] = err / n_out;
            loss += err;
        }
    }

    // MLP backward, last layer first: each layer's weight gradient added to the task's sum dW,
    // then the gradient of its input; the first layer's input gradient goes to dfeat by level.
    void mlp_backward_block(Scratch& S, const float* w, float* dW, size_t b0, size_t nb, size_t n,
                            Stopwatch& clock, PhaseTimes& ms) {
        const MlpLayout& mlp = field.mlp();
        const size_t n_in = static_cast<size_t>(mlp.n_inputs);
        float* dZ = S.dz_a.data();
        float* dA = S.dz_b.data();
        for (size_t i = packed.layers.size(); i-- > 0;) {
            const auto& q = packed.layers[i];
            const auto& ly = mlp.layers[i];
            const size_t rows = static_cast<size_t>(ly.n_out);
            const size_t cols = static_cast<size_t>(ly.cols);
            const float* in = layer_input(S, i);
            // dW = dZ^T * input, added into the task's sum as the product stores it; the
            // transposed product reads dZ as it is (a transposed copy cost half the product).
            float* dWl = dW + ly.offset;
            const bool whole_blocks = cols % kGemmColumnBlock == 0;
            if (whole_blocks) {
                GemmEpilogue add;
                add.accumulate = true;
                gemm_tn(dZ, q.m, rows, nb, in, q.k, cols, dWl, cols, add);
            } else {
                gemm_tn(dZ, q.m, rows, nb, in, q.k, q.k, S.tmp.data(), q.k, GemmEpilogue{});
                for (size_t o = 0; o < rows; ++o) {
                    const float* src = S.tmp.data() + o * q.k;
                    float* dst = dWl + o * cols;
                    for (size_t c = 0; c < cols; ++c) dst[c] += src[c];
                }
            }
            ms.mlp_weight_gradient += clock.lap();
            // dA = dZ * W over the stored block (row-major: outputs x inputs), through the ReLU
            // of the previous layer (its output is this layer's input) as it is stored.
            const float* W = w + mlp_offset + ly.offset;
            if (whole_blocks) {
                GemmEpilogue relu_derivative;
                if (i > 0) {
                    relu_derivative.gate = in;
                    relu_derivative.ldgate = q.k;
                }
                gemm(dZ, q.m, nb, rows, W, cols, cols, dA, q.k, relu_derivative);
            } else {
                for (size_t b = 0; b < nb; ++b) {
                    float* da = dA + b * q.k;
                    std::fill(da, da + q.k, 0.0f);
                    for (size_t o = 0; o < rows; ++o) {
                        const float g = dZ[b * q.m + o];
                        for (size_t c = 0; c < cols; ++c) da[c] += g * W[o * cols + c];
                    }
                }
            }
            if (i > 0) {
                if (!whole_blocks) {
                    for (size_t b = 0; b < nb; ++b) {
                        const float* a = in + b * q.k;
                        float* da = dA + b * q.k;
                        for (size_t c = 0; c < q.k; ++c) da[c] = a[c] > 0.0f ? da[c] : 0.0f;
                    }
                }
                std::swap(dZ, dA);
            } else {
                // Level-major feature gradients, so the table scatter reads them in order.
                for (size_t l = 0; l < levels.size(); ++l) {
                    const LevelRef& lv = levels[l];
                    float* dst = dfeat.data() + lv.column * n + b0 * lv.features;
                    for (size_t b = 0; b < nb; ++b) {
                        for (int f = 0; f < lv.features; ++f) {
                            dst[b * lv.features + f] = dA[b * n_in + lv.column + f];
                        }
                    }
                }
            }
            ms.mlp_input_gradient += clock.lap();
        }
    }

    // One task: samples [c0, c1) in blocks of kBlock, through the phases above.
    void run_chunk(size_t chunk, size_t c0, size_t c1, const PassArgs& a, bool timed) {
        Scratch& S = local_scratch();
        float* dW = a.pass == Pass::Gradient ? partial_dw.data() + chunk * mlp_size : nullptr;
        if (dW) std::fill(dW, dW + mlp_size, 0.0f);
        PhaseTimes ms;
        Stopwatch clock{timed};
        double loss = 0.0;
        for (size_t b0 = c0; b0 < c1; b0 += kBlock) {
            const size_t nb = std::min(kBlock, c1 - b0);
            encode_block(S, a.w, a.coords, b0, nb);
            ms.hash_forward += clock.lap();
            mlp_forward_block(S, nb);
            ms.mlp_forward += clock.lap();
            loss_block(S, a, b0, nb, loss);
            ms.loss += clock.lap();
            if (a.pass == Pass::Gradient) mlp_backward_block(S, a.w, dW, b0, nb, a.n, clock, ms);
        }
        partial_loss[chunk] = loss;
        if (timed) partial_ms[chunk] = ms;
    }

    // --- the phases of one pass

    // Buffers sized for n samples in n_chunks tasks; they only grow.
    void prepare_pass(const PassArgs& a, size_t n_chunks, bool timed) {
        pack_mlp_into(field.mlp(), a.w + mlp_offset, packed);
        partial_loss.assign(n_chunks, 0.0);
        if (timed) partial_ms.assign(n_chunks, {});
        if (a.pass == Pass::Gradient) {
            if (partial_dw.size() < n_chunks * mlp_size) partial_dw.resize(n_chunks * mlp_size);
            size_t need = 0;
            for (const LevelRef& L : levels) need += a.n * L.features;
            if (dfeat.size() < need) dfeat.resize(need);
        }
    }

    // Forward (and for Pass::Gradient the MLP backward) of every task; returns the summed loss.
    double forward_tasks(const PassArgs& a, size_t n_chunks, bool timed) {
        util::for_chunks(n_chunks, 1, [&](size_t first, size_t end) {
            for (size_t c = first; c < end; ++c) run_chunk(c, c * kChunk, std::min(a.n, (c + 1) * kChunk), a, timed);
        });
        double loss = 0.0;
        for (double p : partial_loss) loss += p;
        return loss;
    }

    // MLP gradient: the task partials summed in task order.
    void reduce_mlp_gradient(float* grad, size_t n_chunks) const {
        float* gm = grad + mlp_offset;
        const float* partial = partial_dw.data();
        const size_t mlp = mlp_size;
        util::for_chunks(mlp, 256, [&](size_t first, size_t end) {
            for (size_t c = 0; c < n_chunks; ++c) {
                const float* p = partial + c * mlp;
                for (size_t j = first; j < end; ++j) gm[j] += p[j];
            }
        });
    }

    // Adds the feature gradients of all n samples into the grid tables of `grad`. A large level
    // runs one task, which takes the samples in order. A small level runs one task per fixed
    // sample segment into the segment's partial, and the partials are added in segment order.
    // Race-free, and the same for any thread count and whichever thread runs a task.
    // `ready(begin, end)`, when given, is called with each level's weight range as soon as its
    // gradient is complete, from the task that completed it.
    void scatter_grids(const float* coords, size_t n, float* grad, const RangeReady* ready) {
        // The space-time grid reads the coordinates as the forward pass gave them to it.
        const HashGrid* phenology = field.phenology();
        if (phenology) {
            if (coarse.size() < 3 * n) coarse.resize(3 * n);
            const float k = field.config().spatial_scale;
            util::for_range(n, 2048, [&](size_t first, size_t end) {
                for (size_t i = first; i < end; ++i) {
                    coarse[3 * i] = coords[3 * i] * k;
                    coarse[3 * i + 1] = coords[3 * i + 1] * k;
                    coarse[3 * i + 2] = coords[3 * i + 2];
                }
            });
        }
        // Samples per segment: whole tasks of the forward pass, at most kMaxScatterSegments.
        size_t seg = std::max(kMinScatterSegment, (n + kMaxScatterSegments - 1) / kMaxScatterSegments);
        seg = (seg + kChunk - 1) / kChunk * kChunk;
        const size_t n_seg = (n + seg - 1) / seg;
        for (auto& [g, prefix] : segment_prefix) {
            std::vector<float>& buf = segment_partials[g];
            if (buf.size() < n_seg * prefix) buf.resize(n_seg * prefix);
        }
        // the large tables first, then the segments, each longest first (most corners per sample)
        pass_parts.assign(scatter_parts.begin(), scatter_parts.end());
        std::vector<std::atomic<int>> remaining(levels.size());
        for (size_t l = 0; l < levels.size(); ++l) {
            int parts = levels[l].parts;
            if (levels[l].segmented) {
                parts = static_cast<int>(n_seg);
                for (size_t s = 0; s < n_seg; ++s) pass_parts.push_back({l, 0, 0, s});
            }
            remaining[l].store(parts, std::memory_order_relaxed);
        }
        std::stable_sort(pass_parts.begin() + static_cast<std::ptrdiff_t>(scatter_parts.size()), pass_parts.end(),
                         [&](const ScatterPart& a, const ScatterPart& b) { return longer(a, b); });
        // Each worker takes the next part until none is left, so the parts start longest first
        // whichever thread is free; a split range would leave a long part queued behind short ones.
        std::atomic<size_t> next{0};
        const size_t workers = std::min(pass_parts.size(), static_cast<size_t>(util::worker_count()));
        util::for_chunks(workers, 1, [&](size_t, size_t) {
            for (size_t t; (t = next.fetch_add(1, std::memory_order_relaxed)) < pass_parts.size();) {
                const ScatterPart& part = pass_parts[t];
                const LevelRef& L = levels[part.level];
                const float* pos = L.grid == phenology ? coarse.data() : coords;
                const float* g = dfeat.data() + L.column * n;
                const uint64_t lo = L.params->offset;
                const uint64_t hi = lo + L.params->size * static_cast<uint64_t>(L.features);
                if (!L.segmented) {
                    L.grid->scatter_level(L.index, g, pos, 3, n, grad + L.base, part.first, part.end);
                } else {
                    const uint64_t prefix = segment_prefix.at(L.grid);
                    float* partial = segment_partials.at(L.grid).data() + part.segment * prefix;
                    std::fill(partial + lo, partial + hi, 0.0f);
                    const size_t s0 = part.segment * seg, m = std::min(n, s0 + seg) - s0;
                    L.grid->scatter_level(L.index, g + s0 * L.features, pos + 3 * s0, 3, m, partial, lo, hi);
                }
                // the last part of a level to finish completes it and hands it on
                if (remaining[part.level].fetch_sub(1, std::memory_order_acq_rel) != 1) continue;
                if (L.segmented) {
                    const uint64_t prefix = segment_prefix.at(L.grid);
                    const float* partial = segment_partials.at(L.grid).data();
                    float* dst = grad + L.base;
                    for (size_t s = 0; s < n_seg; ++s) {
                        const float* p = partial + s * prefix;
                        for (uint64_t j = lo; j < hi; ++j) dst[j] += p[j];
                    }
                }
                if (ready) (*ready)(L.base + lo, L.base + hi);
            }
        });
    }

    // The profile of one gradient pass: the tasks' thread time apportioned onto the parallel
    // loop's wall time (`tasks_ms`), the reduction and the scatter timed on their own.
    void report_profile(double tasks_ms, double reduce_ms, double scatter_ms, StepProfile* prof) const {
        PhaseTimes sum;
        for (const PhaseTimes& p : partial_ms) sum.add(p);
        const double busy = sum.total();
        const double scale = busy > 0.0 ? tasks_ms / busy : 0.0;
        prof->hash_forward_ms = sum.hash_forward * scale;
        prof->mlp_forward_ms = sum.mlp_forward * scale;
        prof->forward_ms = prof->hash_forward_ms + prof->mlp_forward_ms;
        prof->loss_ms = sum.loss * scale;
        prof->mlp_input_gradient_ms = sum.mlp_input_gradient * scale;
        prof->hash_gradient_ms = scatter_ms;
        prof->mlp_gradient_ms = sum.mlp_weight_gradient * scale + reduce_ms;
        prof->backward_ms = prof->forward_ms + prof->loss_ms + prof->mlp_input_gradient_ms + prof->hash_gradient_ms;
    }

    // One pass over n samples; for Pass::Gradient adds the gradient into `grad` (all zero on
    // entry). Returns the summed weighted squared error.
    // `beside`, when given, runs during the grid scatter.
    double run(const PassArgs& a, float* grad, StepProfile* prof, const RangeReady* ready = nullptr,
               const std::function<void()>* beside = nullptr) {
        const size_t n_chunks = (a.n + kChunk - 1) / kChunk;
        const bool timed = prof != nullptr;
        prepare_pass(a, n_chunks, timed);
        Stopwatch clock{true};
        // `beside` starts with the pass: its latency-bound draws fill the cores that the
        // forward tasks' last round and the grid scatter's tail leave idle.
        util::TaskGroup side;
        if (beside) side.run([beside] { (*beside)(); });
        double loss = 0.0;
        try {
            loss = forward_tasks(a, n_chunks, timed);
        } catch (...) {
            side.wait();
            throw;
        }
        if (a.pass != Pass::Gradient) {
            side.wait();
            return loss;
        }
        const double tasks_ms = clock.lap();
        double reduce_ms = 0.0;
        if (timed) {
            reduce_mlp_gradient(grad, n_chunks);
            reduce_ms = clock.lap();
            scatter_grids(a.coords, a.n, grad, ready);
        } else {
            // The MLP's reduction and update run during the grid scatter, which needs neither.
            side.run([&] {
                reduce_mlp_gradient(grad, n_chunks);
                if (ready) (*ready)(mlp_offset, mlp_offset + mlp_size);
            });
            scatter_grids(a.coords, a.n, grad, ready);
        }
        side.wait();
        const double scatter_ms = clock.lap();
        if (timed) report_profile(tasks_ms, reduce_ms, scatter_ms, prof);
        return loss;
    }
};

Trainer::Trainer(std::string_view config_json) : m_config(parse_model_config(config_json)) {
    m_impl = std::make_unique<Impl>(m_config);
    const size_t n = static_cast<size_t>(m_impl->field.n_params());
    m_weights.assign(n, 0.0f);
    m_grad.assign(n, 0.0f);
    m_adam_m.assign(n, 0.0f);
    m_adam_v.assign(n, 0.0f);
    m_loss_weights.assign(static_cast<size_t>(output_dim()), 1.0f);
}

Trainer::~Trainer() = default;

std::array<size_t, 4> Trainer::component_offsets() const {
    const Field& f = m_impl->field;
    return {static_cast<size_t>(f.spatial_offset()), static_cast<size_t>(f.phenology_offset()), static_cast<size_t>(f.decoder_offset()),
            static_cast<size_t>(f.n_params())};
}

size_t Trainer::load_weights(const float* values, size_t n) {
    if (n != m_weights.size()) {
        throw std::invalid_argument("weights has " + std::to_string(n) + " values, expected " +
                                    std::to_string(m_weights.size()));
    }
    std::copy(values, values + n, m_weights.begin());
    std::fill(m_adam_m.begin(), m_adam_m.end(), 0.0f);
    std::fill(m_adam_v.begin(), m_adam_v.end(), 0.0f);
    m_step = 0;
    return n;
}

size_t Trainer::initialize_weights(uint64_t seed) {
    const size_t mlp = m_impl->mlp_offset;
    const uint64_t key = splitmix64(seed ^ 0x6b6c7672ull);
    float* w = m_weights.data();
    util::for_range(mlp, size_t{1} << 16, [&](size_t first, size_t end) {
        for (size_t i = first; i < end; ++i) {
            w[i] = static_cast<float>((unit_uniform(key + i) * 2.0 - 1.0) * 1e-4);
        }
    });
    for (const auto& L : m_impl->field.mlp().layers) {
        const double bound = 1.0 / std::sqrt(static_cast<double>(L.cols));
        for (int r = 0; r < L.rows; ++r) {
            for (int c = 0; c < L.cols; ++c) {
                const size_t i = mlp + L.offset + static_cast<size_t>(r) * L.cols + c;
                w[i] = r < L.n_out ? static_cast<float>((unit_uniform(key + i) * 2.0 - 1.0) * bound) : 0.0f;
            }
        }
    }
    std::fill(m_adam_m.begin(), m_adam_m.end(), 0.0f);
    std::fill(m_adam_v.begin(), m_adam_v.end(), 0.0f);
    m_step = 0;
    m_seed = seed;
    return m_weights.size();
}

size_t Trainer::set_loss_weights(const float* values, size_t n) {
    if (n != static_cast<size_t>(output_dim())) {
        throw std::invalid_argument("loss weights have " + std::to_string(n) + " values, expected " +
                                    std::to_string(output_dim()));
    }
    for (size_t i = 0; i < n; ++i) {
        if (!std::isfinite(values[i]) || values[i] < 0.0f) {
            throw std::invalid_argument("loss weight " + std::to_string(i) + " is " + std::to_string(values[i]) +
                                        ", expected a finite value >= 0");
        }
    }
    m_loss_weights.assign(values, values + n);
    return n;
}

void Trainer::forward(const float* coords, size_t n, float* out) {
    m_impl->run({m_weights.data(), coords, nullptr, n, m_loss_weights.data(), Pass::Forward, out, nullptr}, nullptr,
                nullptr);
}

double Trainer::mse_loss(const float* coords, const float* targets, size_t n) {
    if (n == 0) return 0.0;
    const double sum = m_impl->run({m_weights.data(), coords, targets, n, m_loss_weights.data(), Pass::Loss,
                                    nullptr, nullptr},
                                   nullptr, nullptr);
    return sum / (static_cast<double>(n) * output_dim());
}

// A non-finite coordinate or target would turn every weight it reaches into NaN.
static void check_finite(const float* values, size_t n, size_t row, const char* name) {
    const size_t bad = util::reduce(
        n, size_t{1} << 16, n,
        [&](size_t begin, size_t end, size_t first) {
            for (size_t i = begin; i < end && i < first; ++i) {
                if (!std::isfinite(values[i])) return i;
            }
            return first;
        },
        [](size_t a, size_t b) { return std::min(a, b); });
    if (bad < n) {
        throw std::invalid_argument(std::string(name) + " row " + std::to_string(bad / row) + " holds " +
                                    std::to_string(values[bad]) + "; training needs finite values");
    }
}

static void check_batch(size_t n) {
    if (n == 0) throw std::invalid_argument("a gradient step needs at least one sample");
    if (n > kMaxTrainBatch) {
        throw std::invalid_argument("batch of " + std::to_string(n) + " samples exceeds the limit of " +
                                    std::to_string(kMaxTrainBatch));
    }
}

static void check_batch_size(int64_t batch) {
    if (batch <= 0 || static_cast<uint64_t>(batch) > kMaxTrainBatch) {
        throw std::invalid_argument("batch_size must be 1 to " + std::to_string(kMaxTrainBatch) + ", got " +
                                    std::to_string(batch));
    }
}

double Trainer::loss_and_gradients(const float* coords, const float* targets, size_t n, float* gradients) {
    check_batch(n);
    check_finite(coords, n * 3, 3, "coords");
    check_finite(targets, n * output_dim(), output_dim(), "targets");
    std::fill(m_grad.begin(), m_grad.end(), 0.0f);
    const double sum = m_impl->run({m_weights.data(), coords, targets, n, m_loss_weights.data(), Pass::Gradient,
                                    nullptr, nullptr},
                                   m_grad.data(), nullptr);
    std::copy(m_grad.begin(), m_grad.end(), gradients);
    std::fill(m_grad.begin(), m_grad.end(), 0.0f);
    return sum / (static_cast<double>(n) * output_dim());
}

double Trainer::train_step(const float* coords, const float* targets, size_t n, double lr, StepProfile* profile) {
    check_batch(n);
    check_finite(coords, n * 3, 3, "coords");
    check_finite(targets, n * output_dim(), output_dim(), "targets");
    return gradient_step(coords, targets, n, lr, profile);
}

// Samples in row-major order of their position, then time: neighbouring samples read
// neighbouring table entries, which more than halves the step on large tables.
void Trainer::order_batch(const float* coords, const float* targets, size_t n) {
    order_batch_into(coords, targets, n, m_sorted_coords, m_sorted_targets);
}

void Trainer::order_batch_into(const float* coords, const float* targets, size_t n, std::vector<float>& sorted_coords,
                               std::vector<float>& sorted_targets) {
    const int n_out = output_dim();
    sort_by_position(coords, n, m_order, m_order_keys);
    sorted_coords.resize(n * 3);
    sorted_targets.resize(n * static_cast<size_t>(n_out));
    util::for_range(n, 2048, [&](size_t first, size_t end) {
        for (size_t i = first; i < end; ++i) {
            const size_t j = m_order[i].second;
            std::copy(coords + j * 3, coords + j * 3 + 3, sorted_coords.data() + i * 3);
            std::copy(targets + j * n_out, targets + (j + 1) * n_out, sorted_targets.data() + i * n_out);
        }
    });
}

double Trainer::gradient_step(const float* coords, const float* targets, size_t n, double lr, StepProfile* profile,
                              bool ordered, const std::function<void()>* beside) {
    if (!std::isfinite(lr)) throw std::invalid_argument("learning rate must be finite, got " + std::to_string(lr));
    Stopwatch clock{profile != nullptr};
    if (!ordered) order_batch(coords, targets, n);
    const double sort_ms = clock.lap();
    // m_grad is all zero here: Adam clears it as it consumes it. Each component is updated as
    // soon as its gradient is complete, so the memory-bound update of one table overlaps the
    // scatter into the others. A profiled step runs the update after the pass, to time it alone.
    ++m_step;
    const uint64_t t = m_step;
    const RangeReady update = [this, lr, t](size_t begin, size_t end) {
        adam_update(m_weights.data() + begin, m_grad.data() + begin, m_adam_m.data() + begin,
                    m_adam_v.data() + begin, end - begin, lr, t, m_adam);
    };
    const double sum = m_impl->run({m_weights.data(), m_sorted_coords.data(), m_sorted_targets.data(), n,
                                    m_loss_weights.data(), Pass::Gradient, nullptr, nullptr},
                                   m_grad.data(), profile, profile ? nullptr : &update, beside);
    const double loss = sum / (static_cast<double>(n) * output_dim());
    if (profile) {
        clock.lap();
        update(0, m_weights.size());
        profile->adam_ms = clock.lap();
        profile->sample_ms += sort_ms;
        profile->loss = loss;
    }
    return loss;
}

// --- pools

size_t Trainer::append_indexed_pool(IndexedPool pool) {
    m_pools.push_back(std::move(pool));
    ++m_pools_version;
    return m_pools.size() - 1;
}

size_t Trainer::select_pool(int64_t index) {
    if (index < 0 || static_cast<size_t>(index) >= m_pools.size()) {
        throw std::out_of_range("training pool " + std::to_string(index) + " does not exist (" +
                                std::to_string(m_pools.size()) + " pools)");
    }
    m_selected = static_cast<size_t>(index);
    return m_selected;
}

void Trainer::clear_pools() {
    m_pools.clear();
    ++m_pools_version;
    m_pools.shrink_to_fit();
    m_selected = 0;
}

size_t Trainer::pool_total() const {
    size_t total = 0;
    for (const IndexedPool& p : m_pools) total += p.size();
    return total;
}

const IndexedPool& Trainer::selected_pool() const {
    if (m_pools.empty()) {
        throw std::runtime_error("no training pool: call append_indexed_training_pool first");
    }
    return m_pools[m_selected];
}

size_t Trainer::update_pool_cdf(const float* cdf, size_t n) {
    const IndexedPool& pool = selected_pool();
    check_pool_cdf(cdf, n, pool.size());
    m_pools[m_selected].cdf.assign(cdf, cdf + n);
    ++m_pools_version;
    return n;
}

void Trainer::set_importance_alpha(double alpha) {
    if (!std::isfinite(alpha) || alpha < 0.0) {
        throw std::invalid_argument("importance alpha must be finite and >= 0, got " + std::to_string(alpha));
    }
    m_alpha = alpha;
}

size_t Trainer::refresh_pool_cdf() {
    selected_pool();
    IndexedPool& pool = m_pools[m_selected];
    const size_t n = pool.size();
    if (n == 0) throw std::runtime_error("the selected training pool is empty");
    const int n_out = output_dim();
    std::vector<double> err(n);
    constexpr size_t kSlab = size_t{1} << 16;
    std::vector<float> coords(kSlab * 3), targets(kSlab * n_out);
    for (size_t s0 = 0; s0 < n; s0 += kSlab) {
        const size_t ns = std::min(kSlab, n - s0);
        util::for_range(ns, 4096, [&](size_t first, size_t end) {
            for (size_t i = first; i < end; ++i) {
                pool.sample(s0 + i, n_out, &coords[i * 3], &targets[i * n_out]);
            }
        });
        m_impl->run({m_weights.data(), coords.data(), targets.data(), ns, m_loss_weights.data(), Pass::SampleError,
                     nullptr, err.data() + s0},
                    nullptr, nullptr);
    }
    // A small floor keeps every sample reachable.
    std::vector<float> cdf(n);
    double running = 0.0;
    for (size_t i = 0; i < n; ++i) {
        running += std::pow(err[i] + 1e-12, m_alpha);
        cdf[i] = static_cast<float>(running);
    }
    check_pool_cdf(cdf.data(), n, n);
    pool.cdf = std::move(cdf);
    ++m_pools_version;
    return n;
}

double Trainer::step_on_batch(size_t n, double lr, StepProfile* profile) {
    return gradient_step(m_batch_coords.data(), m_batch_targets.data(), n, lr, profile);
}

void Trainer::draw_batch(size_t n, bool importance, uint64_t step) {
    const IndexedPool& pool = m_pools[m_selected];
    const size_t n_pool = pool.size();
    const int n_out = output_dim();
    m_batch_coords.resize(n * 3);
    m_batch_targets.resize(n * n_out);
    const uint64_t key = splitmix64(m_seed ^ splitmix64(step + 0x51ed2701ull));
    const float* cdf = pool.cdf.data();
    const double total = importance ? static_cast<double>(pool.cdf.back()) : 0.0;
    util::for_range(n, 1024, [&](size_t first, size_t end) {
        // The draws of a group first, their pool lines prefetched, then the reads: the misses
        // of a group overlap instead of following one another.
        constexpr size_t kGroup = 64;
        size_t drawn[kGroup];
        for (size_t g0 = first; g0 < end; g0 += kGroup) {
            const size_t m = std::min(kGroup, end - g0);
            for (size_t j = 0; j < m; ++j) {
                const double u = unit_uniform(key + g0 + j);
                size_t s;
                if (importance) {
                    const float target = static_cast<float>(u * total);
                    s = static_cast<size_t>(std::upper_bound(cdf, cdf + n_pool, target) - cdf);
                    if (s >= n_pool) s = n_pool - 1;
                } else {
                    s = std::min(n_pool - 1, static_cast<size_t>(u * static_cast<double>(n_pool)));
                }
                drawn[j] = s;
                pool.prefetch(s);
            }
            for (size_t j = 0; j < m; ++j) {
                const size_t i = g0 + j;
                pool.sample(drawn[j], n_out, &m_batch_coords[i * 3], &m_batch_targets[i * n_out]);
            }
        }
    });
}

double Trainer::train_step_from_pool(int64_t batch, double lr, bool importance, StepProfile* profile) {
    auto t0 = Clock::now();
    const IndexedPool& pool = selected_pool();
    check_batch_size(batch);
    const size_t n_pool = pool.size();
    if (n_pool == 0) throw std::runtime_error("the selected training pool is empty");
    if (importance && pool.cdf.size() != n_pool) {
        throw std::runtime_error(
            "importance sampling needs the pool's CDF: call update_training_pool_cdf or refresh_training_pool_cdf");
    }
    const size_t n = static_cast<size_t>(batch);
    const DrawnAhead wanted{true, m_selected, n, importance, m_step, m_seed, m_pools_version};
    const DrawnAhead& a = m_ahead;
    const bool ready = !profile && a.valid && a.pool == wanted.pool && a.batch == wanted.batch &&
                       a.importance == wanted.importance && a.step == wanted.step && a.seed == wanted.seed &&
                       a.pools_version == wanted.pools_version;
    m_ahead.valid = false;
    if (ready) {
        std::swap(m_sorted_coords, m_ahead_coords);
        std::swap(m_sorted_targets, m_ahead_targets);
    } else {
        draw_batch(n, importance, m_step);
    }
    auto t1 = Clock::now();
    // The next step's batch, drawn and ordered while this one's grid gradient is summed (the
    // sorted arrays this step reads are left alone); a profiled step times its phases alone.
    DrawnAhead next = wanted;
    next.step = m_step + 1;
    const std::function<void()> ahead = [this, next] {
        draw_batch(next.batch, next.importance, next.step);
        order_batch_into(m_batch_coords.data(), m_batch_targets.data(), next.batch, m_ahead_coords, m_ahead_targets);
        m_ahead = next;
    };
    // the draws are ordered before the pass starts, so m_batch_* are free for the next ones
    const double loss = ready ? gradient_step(nullptr, nullptr, n, lr, nullptr, true, &ahead)
                              : gradient_step(m_batch_coords.data(), m_batch_targets.data(), n, lr, profile, false,
                                              profile ? nullptr : &ahead);
    if (profile) {
        profile->sample_ms += ms_between(t0, t1);
        profile->host_total_ms = ms_between(t0, Clock::now());
    }
    return loss;
}

double Trainer::train_step_from_pool_range(int64_t start, int64_t stride, int64_t batch, double lr) {
    const IndexedPool& pool = selected_pool();
    const size_t n_pool = pool.size();
    if (n_pool == 0) throw std::runtime_error("the selected training pool is empty");
    if (start < 0 || static_cast<uint64_t>(start) >= n_pool) {
        throw std::out_of_range("start " + std::to_string(start) + " is outside the pool of " +
                                std::to_string(n_pool) + " samples");
    }
    if (stride <= 0 || static_cast<uint64_t>(stride) > n_pool) {
        throw std::invalid_argument("stride must be 1 to the pool size " + std::to_string(n_pool) + ", got " +
                                    std::to_string(stride));
    }
    check_batch_size(batch);
    const size_t n = static_cast<size_t>(batch);
    const int n_out = output_dim();
    m_batch_coords.resize(n * 3);
    m_batch_targets.resize(n * n_out);
    const uint64_t s0 = static_cast<uint64_t>(start), st = static_cast<uint64_t>(stride);
    util::for_range(n, 1024, [&](size_t first, size_t end) {
        for (size_t i = first; i < end; ++i) {
            const size_t s = static_cast<size_t>((s0 + static_cast<uint64_t>(i) * st) % n_pool);
            pool.sample(s, n_out, &m_batch_coords[i * 3], &m_batch_targets[i * n_out]);
        }
    });
    return step_on_batch(n, lr, nullptr);
}

}  // namespace klvr::engine
