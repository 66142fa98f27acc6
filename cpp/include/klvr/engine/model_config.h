#pragma once
/// The model configuration of one chunk's neural field, read from the JSON text the reader
/// and the trainer hand to the engine (the network's recorded settings plus "type" and
/// "norm_mode"). Every size that reaches an allocation is bounded here.

#include <cstdint>
#include <string>
#include <string_view>

namespace klvr::engine {

/// Limits on sizes that come from a container.
inline constexpr size_t kMaxConfigJsonBytes = size_t{1} << 20;
/// Nesting of arrays and objects, the top-level object being level 1.
inline constexpr int kMaxConfigDepth = 32;
inline constexpr int kMaxBands = 4096;
inline constexpr int kMaxBlockSide = 64;
inline constexpr int kMaxOutputDim = 4096;
inline constexpr int kMaxDecoderWidth = 1024;
inline constexpr int kMaxHiddenLayers = 32;

/// Settings of one multiresolution hash grid (the arguments of grid_layout).
struct GridConfig {
    int dim = 2;
    int n_levels = 1;
    int n_features_per_level = 1;
    int log2_hashmap_size = 0;
    double base_resolution = 1.0;
    double per_level_scale = 1.0;
};

/// Smallest multiple of 16 that is not below x (the fused MLP's input and output padding).
constexpr int pad16(int x) { return (x + 15) / 16 * 16; }

/// The one model layout the engine evaluates: a spatial grid over (x, y), optionally a
/// space-time grid over (x * spatial_scale, y * spatial_scale, t), and a bias-free ReLU MLP
/// whose padded inputs are ones.
struct ModelConfig {
    int n_bands = 1;
    int block_h = 1;
    int block_w = 1;
    GridConfig spatial;   ///< dim 2
    GridConfig temporal;  ///< dim 3; unused when disable_temporal
    bool disable_temporal = false;
    float spatial_scale = 1.0f;
    int decoder_hidden = 64;
    int n_hidden_layers = 2;

    int block_pixels() const { return block_h * block_w; }
    /// Values per query point: bands times block pixels.
    int output_dim() const { return n_bands * block_pixels(); }
    int spatial_width() const { return spatial.n_levels * spatial.n_features_per_level; }
    int temporal_width() const {
        return disable_temporal ? 0 : temporal.n_levels * temporal.n_features_per_level;
    }
    /// Joined feature width before padding.
    int decoder_in_dim() const { return spatial_width() + temporal_width(); }
};

/// Parses and validates the configuration; throws std::invalid_argument naming the offending
/// key for malformed JSON, a layout outside the profile or a size beyond the limits above.
ModelConfig parse_model_config(std::string_view json_text);

/// The configuration as the engine understood it, as JSON text (parses back to the same model).
std::string model_config_json(const ModelConfig& config);

}  // namespace klvr::engine
