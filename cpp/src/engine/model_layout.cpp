/*
 * Computes where the weights of a model lie in one flat run of parameters, and describes that
 * layout as JSON. model_layout places the grid components back to back, using grid_layout for
 * their levels, and then the decoder through mlp_layout; offsets and sizes count parameters, not
 * bytes. The functions that return text wrap these results and the profile problems, and
 * describe_model_json joins them for a whole configuration. The JSON type used here keeps
 * insertion order, so reordering assignments changes the output.
 */
#include "klvr/engine/model_layout.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace klvr::engine {
namespace {

using Json = nlohmann::ordered_json;

Json grid_levels_json(const GridLayout& layout) {
    Json resolutions = Json::array(), scales = Json::array(), sizes = Json::array(),
         hashed = Json::array(), offsets = Json::array();
    for (const GridLevel& level : layout.levels) {
        resolutions.push_back(level.resolution);
        scales.push_back(level.scale);
        sizes.push_back(level.size);
        hashed.push_back(level.hashed);
        offsets.push_back(level.offset);
    }
    // The total closes the list, so it has one entry more than there are levels, and the last
    // level has an end as well.
    offsets.push_back(layout.n_params);
    Json j;
    j["resolutions"] = std::move(resolutions);
    j["level_scales"] = std::move(scales);
    j["level_sizes"] = std::move(sizes);
    j["level_is_hashed"] = std::move(hashed);
    j["level_offsets"] = std::move(offsets);
    j["n_params"] = layout.n_params;
    return j;
}

// n_input_dims and n_hidden are passed in because MlpLayout keeps the padded input count and the
// list of layers instead.
Json mlp_json(const MlpLayout& m, int n_input_dims, int n_hidden) {
    Json layers = Json::array();
    for (const MlpLayout::Layer& l : m.layers) {
        layers.push_back({{"rows", l.rows}, {"cols", l.cols}, {"n_out", l.n_out}, {"offset", l.offset}});
    }
    Json j;
    j["n_input_dims"] = n_input_dims;
    j["n_inputs"] = m.n_inputs;
    j["width"] = m.width;
    j["n_output_dims"] = m.n_outputs;
    j["n_hidden_layers"] = n_hidden;
    j["n_params"] = m.n_params;
    j["layers"] = std::move(layers);
    return j;
}

const char* kind_name(ProfileProblem::Kind kind) {
    switch (kind) {
        case ProfileProblem::Kind::NotAnInteger: return "type_error";
        case ProfileProblem::Kind::BadIntegerText: return "value_error";
        default: return "mismatch";
    }
}

Json problems_json(const std::vector<ProfileProblem>& problems) {
    Json list = Json::array();
    for (const ProfileProblem& p : problems) {
        list.push_back({{"key", p.key}, {"kind", kind_name(p.kind)}, {"message", p.message}});
    }
    return list;
}

}  // namespace

// Lays out n_hidden + 1 matrices, stored one after another. With width 64 and n_hidden 2, the
// first is 64 x pad16(inputs), the second 64 x 64 and the last pad16(outputs) x 64. Sizes below 1
// or a negative n_hidden throw.
MlpLayout mlp_layout(int n_input_dims, int width, int n_output_dims, int n_hidden) {
    if (n_input_dims < 1 || width < 1 || n_output_dims < 1 || n_hidden < 0) {
        throw std::invalid_argument("MLP sizes must be positive");
    }
    MlpLayout m;
    m.n_inputs = pad16(n_input_dims);
    m.width = width;
    m.n_outputs = n_output_dims;
    const int n_layers = n_hidden + 1;
    uint64_t offset = 0;
    for (int i = 0; i < n_layers; ++i) {
        MlpLayout::Layer l{};
        const bool last = i == n_layers - 1;
        // The first-layer shape wins, so a single layer is width x pad16(inputs).
        if (i == 0) {
            l.rows = width;
            l.cols = m.n_inputs;
        } else if (last) {
            l.rows = pad16(n_output_dims);
            l.cols = width;
        } else {
            l.rows = width;
            l.cols = width;
        }
        // n_out is the number of rows in use and rows the number stored, so padding rows take up
        // space in the offsets and in n_params too.
        l.n_out = last ? n_output_dims : width;
        // Matters for a single layer, whose rows are width and not pad16(outputs): 100 outputs at
        // width 64 throw. In middle layers n_out equals rows.
        if (l.n_out > l.rows) {
            throw std::invalid_argument("MLP output width " + std::to_string(l.n_out) +
                                        " exceeds its stored block of " + std::to_string(l.rows) +
                                        " rows");
        }
        l.offset = offset;
        // Both factors are widened before the multiplication, so a large layer does not overflow
        // int.
        offset += static_cast<uint64_t>(l.rows) * static_cast<uint64_t>(l.cols);
        m.layers.push_back(l);
    }
    m.n_params = offset;
    return m;
}

// Returns a pointer into components, valid until that vector changes, or nullptr when the model
// lacks the component.
const WeightComponent* ModelLayout::find(std::string_view name) const {
    for (const WeightComponent& c : components) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

// Places the components in a fixed order with the decoder last, layout.n_params being the running
// end: grids of 1000 and 500 parameters get offsets 0 and 1000, and the decoder 1500. Offsets of
// grid levels and decoder layers count from the start of their own component, so the component's
// offset must be added for a position in the whole.
ModelLayout model_layout(const ModelConfig& config) {
    ModelLayout layout;
    auto add_grid = [&](std::string_view name, const GridConfig& g) {
        WeightComponent c;
        c.name = name;
        c.offset = layout.n_params;
        c.grid = g;
        c.levels = grid_layout(g.dim, g.n_levels, g.n_features_per_level, g.log2_hashmap_size,
                               g.base_resolution, g.per_level_scale);
        c.size = c.levels.n_params;
        layout.n_params += c.size;
        layout.components.push_back(std::move(c));
    };
    add_grid(kSpatialComponent, config.spatial);
    if (config.has_phenology()) add_grid(kPhenologyComponent, config.phenology);
    if (config.latent()) {
        add_grid(kCodeComponent, config.code);
        add_grid(kTimeComponent, config.time);
    }
    layout.decoder_in_dim = config.decoder_in_dim();
    layout.decoder = mlp_layout(layout.decoder_in_dim, config.decoder_hidden, config.output_dim(),
                                config.n_hidden_layers);
    WeightComponent d;
    d.name = kDecoderComponent;
    d.offset = layout.n_params;
    d.size = layout.decoder.n_params;
    // describe_model_json branches on this flag: the decoder's grid and levels are left unset, and
    // its shape is in layout.decoder.
    d.is_grid = false;
    layout.n_params += d.size;
    layout.components.push_back(std::move(d));
    return layout;
}

std::string describe_model_json(std::string_view config_json) {
    // Reads without the profile check, so a model outside the profile is still described and its
    // problems listed; broken settings throw.
    const ModelConfig config = read_model_config(config_json);
    const std::vector<ProfileProblem> problems = model_profile_problems(config_json);
    const ModelLayout layout = model_layout(config);
    Json j;
    j["native"] = problems.empty();
    j["profile_problems"] = problems_json(problems);
    // model_config_json writes type and norm_mode as constants, which would misstate a model with
    // other values, so config is null when there are problems. Parsing the text embeds it as an
    // object and not as a string.
    j["config"] = problems.empty() ? Json::parse(model_config_json(config)) : Json(nullptr);
    j["n_bands"] = config.n_bands;
    j["block_size"] = {config.block_h, config.block_w};
    j["output_dim"] = config.output_dim();
    j["disable_temporal"] = config.disable_temporal;
    j["temporal_mode"] = config.temporal_mode == TemporalMode::Latent ? "latent" : "hash3d";
    j["decoder_input_dim"] = layout.decoder_in_dim;
    j["n_params"] = layout.n_params;
    Json components = Json::array();
    for (const WeightComponent& c : layout.components) {
        Json e;
        e["name"] = std::string(c.name);
        e["kind"] = c.is_grid ? "grid" : "mlp";
        e["offset"] = c.offset;
        e["size"] = c.size;
        if (c.is_grid) {
            e["dim"] = c.grid.dim;
            e["n_levels"] = c.grid.n_levels;
            e["n_features_per_level"] = c.grid.n_features_per_level;
            e["log2_hashmap_size"] = c.grid.log2_hashmap_size;
            e["base_resolution"] = c.grid.base_resolution;
            e["per_level_scale"] = c.grid.per_level_scale;
            e["output_dim"] = c.grid.output_dim();
            e.update(grid_levels_json(c.levels));
        } else {
            e.update(mlp_json(layout.decoder, layout.decoder_in_dim, config.n_hidden_layers));
        }
        components.push_back(std::move(e));
    }
    j["components"] = std::move(components);
    return j.dump();
}

std::string grid_layout_json(int dim, int n_levels, int n_features_per_level, int log2_hashmap_size,
                             double base_resolution, double per_level_scale) {
    return grid_levels_json(grid_layout(dim, n_levels, n_features_per_level, log2_hashmap_size,
                                        base_resolution, per_level_scale))
        .dump();
}

std::string mlp_layout_json(int n_input_dims, int width, int n_output_dims, int n_hidden) {
    return mlp_json(mlp_layout(n_input_dims, width, n_output_dims, n_hidden), n_input_dims, n_hidden).dump();
}

std::string profile_problems_json(std::string_view config_json) {
    return problems_json(model_profile_problems(config_json)).dump();
}

}  // namespace klvr::engine
