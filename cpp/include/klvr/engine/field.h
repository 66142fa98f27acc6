#pragma once
/// The neural field of one chunk over the flat weight buffer laid out by model_layout: spatial
/// grid, optional phenology (space-time) grid, then the bias-free ReLU MLP in the fused-MLP
/// layout (row-major blocks, input padded to 16 with ones, output rows padded to 16). The
/// decoder evaluates it; a trainer reuses the layout, the encoding and the MLP forward.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "klvr/engine/hash_grid.h"
#include "klvr/engine/model_config.h"
#include "klvr/engine/model_layout.h"

namespace klvr::engine {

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

/// pack_mlp into `out`, reusing its buffers: no allocation once they have grown to the layout.
void pack_mlp_into(const MlpLayout& layout, const float* weights, PackedMlp& out);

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
    /// std::invalid_argument for a configuration the engine does not evaluate (the latent
    /// temporal branch).
    explicit Field(const ModelConfig& config);

    const ModelConfig& config() const { return m_config; }
    const ModelLayout& layout() const { return m_layout; }
    const HashGrid& spatial() const { return m_spatial; }
    /// Null when the temporal branch is disabled.
    const HashGrid* phenology() const { return m_config.has_phenology() ? &m_phenology : nullptr; }
    const MlpLayout& mlp() const { return m_layout.decoder; }

    /// Component offsets in the flat weight buffer: spatial grid, phenology grid (without one,
    /// the decoder's offset), decoder.
    uint64_t spatial_offset() const { return m_spatial_offset; }
    uint64_t phenology_offset() const { return m_phenology_offset; }
    uint64_t decoder_offset() const { return m_decoder_offset; }
    uint64_t n_params() const { return m_layout.n_params; }
    int output_dim() const { return m_config.output_dim(); }

    void prepare_scratch(FieldScratch& s, size_t tile) const;

    /// Decoder input of n points (x, y, t rows in s.xyt) into s.features, ones padded.
    void encode_tile(const float* params, size_t n, FieldScratch& s) const;

    /// Field values of n points (x, y, t rows in s.xyt): out[r * ldout + j], j < output_dim,
    /// with r = rows[i] given rows, else i.
    void forward_tile(const float* params, const PackedMlp& packed, size_t n, FieldScratch& s,
                      float* out, size_t ldout, const uint32_t* rows = nullptr) const;

private:
    ModelConfig m_config;
    ModelLayout m_layout;
    HashGrid m_spatial;
    HashGrid m_phenology;
    uint64_t m_spatial_offset = 0;
    uint64_t m_phenology_offset = 0;
    uint64_t m_decoder_offset = 0;
};

/// Runs the MLP on n rows of features (row stride ldx, packed.layers[0].k columns) using the
/// two activation buffers (rows of packed.max_width); writes n_outputs columns of row i to
/// out + r * ldout, r = rows[i] given rows, else i.
void mlp_forward_tile(const MlpLayout& layout, const PackedMlp& packed, const float* x,
                      size_t ldx, size_t n, float* act_a, float* act_b, float* out, size_t ldout,
                      const uint32_t* rows = nullptr);

}  // namespace klvr::engine
