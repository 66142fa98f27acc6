#pragma once
/// The neural field of one chunk over the flat weight buffer: spatial grid, optional
/// space-time grid, then the bias-free ReLU MLP in the fused-MLP layout (row-major blocks,
/// input padded to 16 with ones, output rows padded to 16). The decoder evaluates it; a
/// trainer reuses the layout, the encoding and the MLP forward.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "klvr/engine/hash_grid.h"
#include "klvr/engine/model_config.h"

namespace klvr::engine {

/// The decoder MLP's stored layout and the shapes it computes with.
struct MlpLayout {
    struct Layer {
        int rows;          ///< stored block rows
        int cols;          ///< stored block columns (= inputs read)
        int n_out;         ///< outputs used from the block
        uint64_t offset;   ///< first element of the block within the MLP's part of the buffer
    };
    int n_inputs = 0;      ///< padded input width (multiple of 16)
    int width = 0;
    int n_outputs = 0;
    std::vector<Layer> layers;
    uint64_t n_params = 0;
};

/// Layout of an MLP with n_hidden hidden layers (n_hidden + 1 linear layers).
MlpLayout mlp_layout(int n_input_dims, int width, int n_output_dims, int n_hidden);

/// The MLP's weights transposed (inputs x outputs), each layer zero-padded to multiples of 16
/// on both sides, as the tile product reads them.
struct PackedMlp {
    struct Layer {
        size_t k;        ///< inputs (padded)
        size_t m;        ///< outputs (padded)
        size_t offset;   ///< first element in data
    };
    std::vector<Layer> layers;
    std::vector<float> data;
    size_t max_width = 0;  ///< widest activation row
};

PackedMlp pack_mlp(const MlpLayout& layout, const float* weights);

/// Per-tile working memory, sized once for a tile of points.
struct FieldScratch {
    std::vector<float> xyt;       ///< n x 3 coordinates
    std::vector<float> coarse;    ///< n x 3 space-time grid input
    std::vector<float> features;  ///< n x n_inputs
    std::vector<float> act_a, act_b;
    size_t tile = 0;
};

class Field {
public:
    explicit Field(const ModelConfig& config);

    const ModelConfig& config() const { return m_config; }
    const HashGrid& spatial() const { return m_spatial; }
    /// Null when the temporal grid is disabled.
    const HashGrid* temporal() const { return m_config.disable_temporal ? nullptr : &m_temporal; }
    const MlpLayout& mlp() const { return m_mlp; }

    /// Component offsets in the flat weight buffer: spatial grid, space-time grid, decoder.
    uint64_t spatial_offset() const { return 0; }
    uint64_t temporal_offset() const { return m_spatial.n_params(); }
    uint64_t decoder_offset() const { return m_decoder_offset; }
    uint64_t n_params() const { return m_n_params; }
    int output_dim() const { return m_config.output_dim(); }

    void prepare_scratch(FieldScratch& s, size_t tile) const;

    /// Decoder input of n points (x, y, t rows in s.xyt) into s.features, ones padded.
    void encode_tile(const float* params, size_t n, FieldScratch& s) const;

    /// Field values of n points (x, y, t rows in s.xyt): out[i * ldout + j], j < output_dim.
    void forward_tile(const float* params, const PackedMlp& mlp, size_t n, FieldScratch& s,
                      float* out, size_t ldout) const;

private:
    ModelConfig m_config;
    HashGrid m_spatial;
    HashGrid m_temporal;
    MlpLayout m_mlp;
    uint64_t m_decoder_offset = 0;
    uint64_t m_n_params = 0;
};

/// Runs the MLP on n rows of features (row stride ldx, packed.layers[0].k columns) using the
/// two activation buffers (rows of packed.max_width); writes n_outputs columns to out.
void mlp_forward_tile(const MlpLayout& layout, const PackedMlp& packed, const float* x,
                      size_t ldx, size_t n, float* act_a, float* act_b, float* out, size_t ldout);

}  // namespace klvr::engine
