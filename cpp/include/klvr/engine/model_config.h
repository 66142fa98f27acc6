#pragma once
/// The model configuration of one chunk's neural field, read from the JSON text the reader
/// and the trainer hand to the engine (the network's recorded settings plus "type" and
/// "norm_mode"). Every size that reaches an allocation is bounded here.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

    /// Features per point: levels times features per level.
    int output_dim() const { return n_levels * n_features_per_level; }
};

/// The temporal branch: one space-time grid ("hash3d", and every mode text but "latent"),
/// or a code grid times a time grid ("latent").
enum class TemporalMode { Hash3d, Latent };

/// A chunk's field: a spatial grid over (x, y); unless disable_temporal, the temporal branch
/// (the phenology grid over (x * spatial_scale, y * spatial_scale, t), or in the latent mode
/// the code and time grids); then a bias-free ReLU MLP whose padded inputs are ones. The
/// engine evaluates the phenology form only (the native profile).
struct ModelConfig {
    int n_bands = 1;
    int block_h = 1;
    int block_w = 1;
    GridConfig spatial;    ///< dim 2
    GridConfig phenology;  ///< dim 3; used in the hash3d mode
    GridConfig code;       ///< dim 2; used in the latent mode
    GridConfig time;       ///< dim 2; used in the latent mode
    TemporalMode temporal_mode = TemporalMode::Hash3d;
    bool disable_temporal = false;
    float spatial_scale = 1.0f;
    int decoder_hidden = 64;
    int n_hidden_layers = 2;

    int block_pixels() const { return block_h * block_w; }
    /// Values per query point: bands times block pixels.
    int output_dim() const { return n_bands * block_pixels(); }
    bool latent() const { return !disable_temporal && temporal_mode == TemporalMode::Latent; }
    bool has_phenology() const { return !disable_temporal && temporal_mode == TemporalMode::Hash3d; }
    int spatial_width() const { return spatial.output_dim(); }
    /// Width of the temporal features: the phenology grid's, or the code grid's.
    int temporal_width() const {
        return latent() ? code.output_dim() : has_phenology() ? phenology.output_dim() : 0;
    }
    /// Joined feature width before padding.
    int decoder_in_dim() const { return spatial_width() + temporal_width(); }
};

/// Why a configuration is outside the native profile (a Loomfield over two spatial
/// dimensions, normalisation mode 3, no deformation, the "hash3d" temporal branch).
struct ProfileProblem {
    enum class Kind {
        Mismatch,       ///< the value converts but is not the profile's
        NotAnInteger,   ///< an integer key whose value the interpreter's int() refuses with TypeError
        BadIntegerText  ///< ... or with ValueError (text that is no decimal integer)
    };
    std::string key;
    Kind kind;
    std::string message;  ///< "model configuration '<key>' is ..., expected ..."
};

/// The profile check: the five profile keys in their fixed order ("type", "spatial_dims",
/// "norm_mode", "enable_deformation", "temporal_mode"), each absent key taking its default.
/// The check stops after a value that is no integer where one is needed, as the
/// interpreter's int() would raise there. The text need hold no other key; std::invalid_argument
/// for malformed JSON only.
std::vector<ProfileProblem> model_profile_problems(std::string_view json_text);

/// The keys the profile check reads, in its order.
inline constexpr const char* kProfileKeys[] = {"type", "spatial_dims", "norm_mode",
                                               "enable_deformation", "temporal_mode"};

/// Reads the settings whatever the profile (the latent grids too); throws
/// std::invalid_argument naming the offending key for malformed JSON, a missing setting or a
/// size beyond the limits above.
ModelConfig read_model_config(std::string_view json_text);

/// read_model_config for a configuration inside the native profile; a configuration outside
/// it is refused with std::invalid_argument naming the first offending key.
ModelConfig parse_model_config(std::string_view json_text);

/// The configuration as the engine understood it, as JSON text (parses back to the same model).
std::string model_config_json(const ModelConfig& config);

}  // namespace klvr::engine
