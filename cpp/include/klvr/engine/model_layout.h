#pragma once
/// The one description of a model's flat weight buffer: its components in buffer order (the
/// spatial grid, the temporal grids, the decoder MLP), their names, offsets and sizes, every
/// grid's level layout and the MLP's stored blocks. The engine, the trainer and every Python
/// user (both network forms, the trainer and decoder adapters, the planner) read it here.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "klvr/engine/grid_layout.h"
#include "klvr/engine/model_config.h"

namespace klvr::engine {

/// Component names, shared with the Python network forms and the stored weight payload.
inline constexpr std::string_view kSpatialComponent = "spatial";
inline constexpr std::string_view kPhenologyComponent = "phenology";
inline constexpr std::string_view kCodeComponent = "code";
inline constexpr std::string_view kTimeComponent = "time";
inline constexpr std::string_view kDecoderComponent = "decoder";

/// Smallest multiple of 16 that is not below x (the fused MLP's input and output padding).
constexpr int pad16(int x) { return (x + 15) / 16 * 16; }

/// A bias-free MLP in the fused-MLP layout: row-major blocks, the first of width x pad16(inputs),
/// the middle ones width x width, the last pad16(outputs) x width (a single layer keeps the
/// first shape).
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

/// Layout of an MLP with n_hidden hidden layers (n_hidden + 1 linear layers); throws
/// std::invalid_argument for sizes below 1 (n_hidden below 0), or outputs that exceed the
/// stored block of a single layer.
MlpLayout mlp_layout(int n_input_dims, int width, int n_output_dims, int n_hidden);

/// One component of the flat weight buffer.
struct WeightComponent {
    std::string_view name;  ///< one of the k*Component names
    uint64_t offset = 0;    ///< first value in the buffer
    uint64_t size = 0;      ///< values
    bool is_grid = true;    ///< a hash grid (else the decoder MLP)
    GridConfig grid;        ///< the grid's settings, when is_grid
    GridLayout levels;      ///< the grid's level layout, when is_grid
};

/// The components of a model in buffer order and the decoder's layout.
struct ModelLayout {
    std::vector<WeightComponent> components;
    MlpLayout decoder;
    int decoder_in_dim = 0;  ///< joined feature width before padding
    uint64_t n_params = 0;

    /// The component of that name, or nullptr.
    const WeightComponent* find(std::string_view name) const;
};

/// Lays out the model; std::invalid_argument for grid or MLP settings outside the limits.
ModelLayout model_layout(const ModelConfig& config);

/// Description of a model configuration as JSON text (an object): "native" and
/// "profile_problems" (the profile check, reported, not raised), "config" (the engine's
/// normalised configuration when native, else null), "n_bands", "block_size", "output_dim",
/// "disable_temporal", "temporal_mode", "decoder_input_dim", "n_params" and "components" (in
/// buffer order: "name", "kind" ("grid" or "mlp"), "offset", "size"; a grid adds its six
/// settings, "output_dim" and its level layout as grid_layout_json gives it; the MLP adds the
/// fields of mlp_layout_json). std::invalid_argument for a configuration that cannot be laid
/// out (malformed JSON, a missing or out-of-range setting).
std::string describe_model_json(std::string_view config_json);

/// A grid's level layout as JSON text: "resolutions", "level_scales", "level_sizes",
/// "level_is_hashed", "level_offsets" (levels + 1 entries, the last being the table length)
/// and "n_params".
std::string grid_layout_json(int dim, int n_levels, int n_features_per_level, int log2_hashmap_size,
                             double base_resolution, double per_level_scale);

/// An MLP's fused layout as JSON text: "n_input_dims", "n_inputs" (padded), "width",
/// "n_output_dims", "n_hidden_layers", "n_params" and "layers" ("rows", "cols", "n_out",
/// "offset" of each stored block).
std::string mlp_layout_json(int n_input_dims, int width, int n_output_dims, int n_hidden);

/// The profile check as JSON text: a list of {"key", "kind", "message"}, "kind" being
/// "mismatch", "type_error" or "value_error" (see ProfileProblem).
std::string profile_problems_json(std::string_view config_json);

}  // namespace klvr::engine
