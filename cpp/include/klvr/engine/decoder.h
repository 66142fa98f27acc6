#pragma once
/// NativeDecoder: the CPU decoder of one chunk model. Built from the model configuration JSON
/// (cheap; the weights are allocated at upload), it evaluates the field at explicit points or
/// on a regular window grid, in parallel over tiles of points. Queries (const) may run on
/// several threads at once; an upload must not overlap them.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "klvr/engine/field.h"
#include "klvr/engine/model_config.h"
#include "klvr/util/large_pages.h"

namespace klvr::engine {

/// Points per parallel work item: large enough for the MLP tile product, small enough for
/// the tile's activations to stay in cache.
inline constexpr size_t kDecodeTile = 512;

/// forward decodes batches of at least this many points in order of position (the same rows,
/// fewer cache misses on the grid tables); below it, the sort costs more than it saves.
inline constexpr size_t kOrderedForwardMinPoints = 65536;

/// Largest number of points one query may ask for.
inline constexpr int64_t kMaxQueryPoints = int64_t{1} << 36;

class NativeDecoder {
public:
    explicit NativeDecoder(std::string_view config_json);

    const Field& field() const { return m_field; }
    int output_dim() const { return m_field.output_dim(); }
    int decoder_in_dim() const { return m_field.config().decoder_in_dim(); }
    uint64_t n_params() const { return m_field.n_params(); }
    bool loaded() const { return m_loaded; }

    /// Copies the flat float32 weights; n must equal n_params(). Returns the count.
    uint64_t load_weights(const float* weights, uint64_t n);

    /// Decodes packed segments (klvr/codec/packed_weights.h) that must yield n_params() weights.
    uint64_t load_packed(const uint8_t* raw, size_t raw_len, const uint32_t* recipe,
                         size_t n_words);

    /// out[i * output_dim + j] for n points coords[i * 3 + {0, 1, 2}] = (x, y, t).
    void forward(const float* coords, size_t n, float* out) const;

    /// Row k is the pixel (off_r + k / width, off_c + k % width) at x = (col + 0.5) / div_w,
    /// y = (row + 0.5) / div_h, clamped to [0, 1], and time t_val. Checks its arguments.
    void forward_window(int64_t off_c, int64_t off_r, double div_w, double div_h, int64_t width,
                        int64_t n, double t_val, float* out) const;

    /// Throws std::invalid_argument unless forward_window accepts these arguments.
    static void check_window(double div_w, double div_h, int64_t width, int64_t n);

private:
    /// Runs tile(begin, count, scratch) over the tiles of n points in parallel.
    template <typename Tile>
    void evaluate(size_t n, const Tile& tile) const;
    void check_loaded() const;
    void install(util::LargePageVector<float>&& params);

    Field m_field;
    util::LargePageVector<float> m_params;  // grid tables read at random: large pages spare the TLB
    PackedMlp m_mlp;
    bool m_loaded = false;
};

}  // namespace klvr::engine
