/*
 * Turns JSON text describing a model into a checked ModelConfig and writes one back as JSON. The
 * text goes through parse_object, which bounds its size and depth; then check_profile lists
 * departures from the supported profile, and read_settings fills the fields and checks their
 * ranges. read_model_config skips the profile check, model_profile_problems stops after it, and
 * parse_model_config does both on one parsed object, throwing the first problem. Bad input
 * surfaces as std::invalid_argument, with the key in the message where a setting is at fault.
 */
#include "klvr/engine/model_config.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "klvr/engine/grid_layout.h"

namespace klvr::engine {
namespace {

using nlohmann::json;

[[noreturn]] void bad(const std::string& key, const std::string& what) {
    throw std::invalid_argument("model configuration '" + key + "' " + what);
}

std::string shortened(std::string s, size_t limit) {
    // The limit includes the dots: with 60, a text of 61 or more bytes is cut to 57 plus "...".
    // The limit must be at least 3, or the subtraction wraps.
    if (s.size() > limit) s = s.substr(0, limit - 3) + "...";
    return s;
}

// Values reach this only after the depth check in parse_object, so dump() stays shallow.
std::string shown(const json& v) { return shortened(v.dump(), 60); }

// How the interpreter's int() takes a value: integers as they are, floats truncated toward
// zero, booleans as 0 and 1, text holding a decimal integer (blanks around it, a sign, single
// underscores between digits); TypeError for null, lists and objects, ValueError for other text.
enum class IntConversion { Ok, TooLarge, TypeError, ValueError };

IntConversion convert_int(const json& v, long long& out) {
    constexpr long long kLarge = 4000000000000000000LL;
    if (v.is_number_integer()) {
        // The parser stores non-negative integers as unsigned, and get<long long> would turn one
        // past 2^63 - 1 into a wrong negative number, so values above 2^62 stop here.
        if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t{1} << 62) return IntConversion::TooLarge;
        out = v.get<long long>();
        return IntConversion::Ok;
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d)) return IntConversion::ValueError;
        // Casting a double outside the range of long long is undefined, so the magnitude is
        // bounded before the cast; -2.7 then becomes -2. Integers too long for 64 bits also arrive
        // here, because the parser stores them as floats.
        if (std::fabs(d) > 4.0e18) return IntConversion::TooLarge;
        out = static_cast<long long>(std::trunc(d));
        return IntConversion::Ok;
    }
    if (v.is_boolean()) {
        out = v.get<bool>() ? 1 : 0;
        return IntConversion::Ok;
    }
    if (!v.is_string()) return IntConversion::TypeError;
    const std::string& s = v.get_ref<const std::string&>();
    const size_t b = s.find_first_not_of(" \t\n\r\v\f");
    if (b == std::string::npos) return IntConversion::ValueError;
    const size_t e = s.find_last_not_of(" \t\n\r\v\f") + 1;
    size_t i = b;
    const bool negative = s[i] == '-';
    if (s[i] == '+' || s[i] == '-') ++i;
    long long value = 0;
    bool large = false, digit_before = false;
    for (; i < e; ++i) {
        const char c = s[i];
        // An underscore is skipped when a digit stands on both sides: "1_000" gives 1000, while
        // "_1", "1_" and "1__0" fall through to the digit test and end as ValueError.
        if (c == '_' && digit_before && i + 1 < e && s[i + 1] >= '0' && s[i + 1] <= '9') {
            digit_before = false;
            continue;
        }
        if (c < '0' || c > '9') return IntConversion::ValueError;
        digit_before = true;
        if (!large) value = value * 10 + (c - '0');
        large = large || value > kLarge;
    }
    if (!digit_before) return IntConversion::ValueError;
    if (large) return IntConversion::TooLarge;
    out = negative ? -value : value;
    return IntConversion::Ok;
}

long long python_int(const std::string& key, const json& v) {
    long long x = 0;
    switch (convert_int(v, x)) {
        case IntConversion::Ok: return x;
        case IntConversion::TooLarge: bad(key, "is too large");
        default: bad(key, "is " + shown(v) + ", not an integer");
    }
}

// Returns a pointer into obj, valid while obj lives unchanged. A key present with the value null
// gives a non-null pointer, so callers that treat null as absent also test is_null().
const json* find(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

const json& require(const json& obj, const char* key) {
    const json* v = find(obj, key);
    if (!v) bad(key, "is missing");
    return *v;
}

// Sizes must be whole numbers: a fractional level count or width has no meaning.
int whole(const json& obj, const char* key, long long lo, long long hi) {
    // Stricter than python_int: text and booleans are refused and 4.5 is an error, while 4.0
    // counts as 4.
    const json& v = require(obj, key);
    long long x = 0;
    if (v.is_number_integer()) {
        if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t{1} << 62) bad(key, "is too large");
        x = v.get<long long>();
    } else if (v.is_number_float() && std::isfinite(v.get<double>()) &&
               std::fabs(v.get<double>()) < 4.0e18 && std::trunc(v.get<double>()) == v.get<double>()) {
        x = static_cast<long long>(v.get<double>());
    } else {
        bad(key, "is " + shown(v) + ", expected a whole number");
    }
    if (x < lo || x > hi) {
        bad(key, "is " + std::to_string(x) + ", expected " + std::to_string(lo) + " to " +
                     std::to_string(hi));
    }
    // lo and hi must themselves fit an int, because the range test is what keeps this cast from
    // losing bits.
    return static_cast<int>(x);
}

double real(const json& obj, const char* key, bool positive) {
    const json& v = require(obj, key);
    if (!v.is_number()) bad(key, "is " + shown(v) + ", expected a number");
    const double d = v.get<double>();
    // The positive flag rejects zero as well; spatial_scale is read without it and may be zero or
    // negative.
    if (!std::isfinite(d) || (positive && d <= 0.0)) {
        bad(key, "is " + shown(v) + (positive ? ", expected a positive finite number"
                                              : ", expected a finite number"));
    }
    return d;
}

// The interpreter's truth: false, 0, "", [], {} and null are false, everything else true (the
// text "0" or "false" included). json::empty() is false for every string, so text is tested
// by its length.
bool truthy(const json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return true;
}

GridConfig grid(const json& obj, const char* prefix, int dim) {
    // Joins the prefix to five key suffixes, so "xy" reads xy_hash_size, xy_n_levels and so on; a
    // missing one throws. The values are range-checked singly here, their combination later by
    // check_layout.
    const std::string p(prefix);
    GridConfig g;
    g.dim = dim;
    g.log2_hashmap_size = whole(obj, (p + "_hash_size").c_str(), 0, kMaxLog2HashmapSize);
    g.base_resolution = real(obj, (p + "_base_resolution").c_str(), true);
    g.n_levels = whole(obj, (p + "_n_levels").c_str(), 1, kMaxGridLevels);
    g.per_level_scale = real(obj, (p + "_per_level_scale").c_str(), true);
    g.n_features_per_level = whole(obj, (p + "_features_per_level").c_str(), 1, kMaxFeaturesPerLevel);
    return g;
}

// The profile: a grid field over two spatial dimensions with the space-time grid, pixel-centre
// normalisation and no deformation. Anything else would be decoded with a changed meaning.
std::vector<ProfileProblem> check_profile(const json& obj) {
    // Absent keys pass. Problems are kept in the order of the checks, which decides the one that
    // parse_model_config reports.
    std::vector<ProfileProblem> problems;
    auto problem = [&](const char* key, ProfileProblem::Kind kind, const std::string& what) {
        problems.push_back({key, kind, "model configuration '" + std::string(key) + "' " + what});
    };
    // false when the value is no integer: the interpreter's int() would raise, so the check ends
    auto integer_is = [&](const char* key, const json& v, long long expected) {
        // Accepts whatever int() would make equal to the expected value: for norm_mode, 3, 3.7 and
        // "3" all pass as 3.
        long long x = 0;
        switch (convert_int(v, x)) {
            case IntConversion::Ok:
                if (x != expected) {
                    problem(key, ProfileProblem::Kind::Mismatch,
                            "is " + shown(v) + ", expected " + std::to_string(expected));
                }
                return true;
            case IntConversion::TooLarge:
                problem(key, ProfileProblem::Kind::Mismatch,
                        "is " + shown(v) + ", expected " + std::to_string(expected));
                return true;
            case IntConversion::TypeError:
                problem(key, ProfileProblem::Kind::NotAnInteger, "is " + shown(v) + ", not an integer");
                return false;
            default:
                problem(key, ProfileProblem::Kind::BadIntegerText, "is " + shown(v) + ", not an integer");
                return false;
        }
    };
    auto text_is = [&](const char* key, const char* expected) {
        const json* v = find(obj, key);
        if (v && (!v->is_string() || v->get_ref<const std::string&>() != expected)) {
            problem(key, ProfileProblem::Kind::Mismatch,
                    "is " + shown(*v) + ", expected \"" + expected + "\"");
        }
    };
    text_is("type", "Loomfield");
    if (const json* v = find(obj, "spatial_dims")) {
        if (!integer_is("spatial_dims", *v, 2)) return problems;
    }
    // Null counts as absent for norm_mode, whereas a null spatial_dims is a NotAnInteger problem
    // that ends the check.
    if (const json* v = find(obj, "norm_mode"); v && !v->is_null()) {
        if (!integer_is("norm_mode", *v, 3)) return problems;
    }
    if (const json* v = find(obj, "enable_deformation"); v && truthy(*v)) {
        problem("enable_deformation", ProfileProblem::Kind::Mismatch,
                "is set; deformation networks are not supported");
    }
    text_is("temporal_mode", "hash3d");
    return problems;
}

json parse_object(std::string_view json_text) {
    if (json_text.size() > kMaxConfigJsonBytes) {
        throw std::invalid_argument("model configuration of " + std::to_string(json_text.size()) +
                                    " bytes exceeds the limit of " +
                                    std::to_string(kMaxConfigJsonBytes));
    }
    // Everything that walks a value (dump, comparisons, copies) recurses, so deep nesting is
    // refused while parsing, before any of them runs.
    const json::parser_callback_t depth_check = [](int depth, json::parse_event_t event, json&) {
        // The outermost value starts at depth 0, so kMaxConfigDepth nested levels pass and the
        // next one is refused. The exception thrown here is no json::exception, so the catch below
        // lets it through with its own message.
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= kMaxConfigDepth) {
            throw std::invalid_argument("model configuration nests arrays or objects deeper than " +
                                        std::to_string(kMaxConfigDepth) + " levels");
        }
        return true;
    };
    json obj;
    try {
        obj = json::parse(json_text.begin(), json_text.end(), depth_check);
    } catch (const json::exception& e) {
        throw std::invalid_argument("model configuration is not valid JSON: " + shortened(e.what(), 200));
    }
    // The lookups expect an object; a top-level array would otherwise be reported as a missing
    // setting.
    if (!obj.is_object()) throw std::invalid_argument("model configuration must be a JSON object");
    return obj;
}

ModelConfig read_settings(const json& obj) {
    ModelConfig c;
    const json* bands = find(obj, "n_bands");
    // n_output_dims is consulted when n_bands is absent; a null n_bands is not replaced but
    // refused by python_int. Errors name n_bands in both cases.
    if (!bands) bands = find(obj, "n_output_dims");
    if (!bands) bad("n_bands", "is missing");
    const long long nb = python_int("n_bands", *bands);
    if (nb < 1 || nb > kMaxBands) {
        bad("n_bands", "is " + std::to_string(nb) + ", expected 1 to " + std::to_string(kMaxBands));
    }
    c.n_bands = static_cast<int>(nb);
    // Absent or null keeps the block sides that ModelConfig starts with. The sides go through
    // python_int, so [2.0, "3"] gives height 2 and width 3.
    if (const json* bs = find(obj, "block_size"); bs && !bs->is_null()) {
        if (!bs->is_array() || bs->size() != 2) bad("block_size", "is " + shown(*bs) + ", expected [height, width]");
        const long long bh = python_int("block_size", (*bs)[0]);
        const long long bw = python_int("block_size", (*bs)[1]);
        if (bh < 1 || bw < 1 || bh > kMaxBlockSide || bw > kMaxBlockSide) {
            bad("block_size", "is " + shown(*bs) + ", expected sides of 1 to " + std::to_string(kMaxBlockSide));
        }
        c.block_h = static_cast<int>(bh);
        c.block_w = static_cast<int>(bw);
    }
    if (c.output_dim() > kMaxOutputDim) {
        bad("block_size", "gives " + std::to_string(c.output_dim()) + " outputs per point, above the limit of " +
                              std::to_string(kMaxOutputDim));
    }
    // This value follows from bands and block, so it is compared and not stored. For 4 bands and a
    // 2 x 2 block it must be 16.
    if (const json* v = find(obj, "decoder_output_dim"); v && !v->is_null()) {
        if (python_int("decoder_output_dim", *v) != c.output_dim()) {
            bad("decoder_output_dim", "is " + shown(*v) + ", but bands times block pixels is " +
                                          std::to_string(c.output_dim()));
        }
    }
    if (const json* v = find(obj, "disable_temporal")) c.disable_temporal = truthy(*v);
    // Other text, or a value that is no text, leaves the default mode without an error;
    // check_profile is what reports it.
    if (const json* v = find(obj, "temporal_mode"); v && v->is_string() && v->get_ref<const std::string&>() == "latent") {
        c.temporal_mode = TemporalMode::Latent;
    }
    // The temporal settings are in place before has_phenology() and latent() decide which further
    // grids are read. Keys of grids not in use are neither required nor checked.
    c.spatial = grid(obj, "xy", 2);
    if (c.has_phenology()) {
        c.phenology = grid(obj, "t", 3);
        c.spatial_scale = static_cast<float>(real(obj, "spatial_scale", false));
    } else if (c.latent()) {
        c.code = grid(obj, "code", 2);
        c.time = grid(obj, "t1d", 2);
    }
    c.decoder_hidden = whole(obj, "decoder_hidden", 1, kMaxDecoderWidth);
    c.n_hidden_layers = whole(obj, "n_hidden_layers", 0, kMaxHiddenLayers);
    // Without hidden layers the single matrix has decoder_hidden rows, so it cannot yield more
    // outputs than that: 100 outputs with decoder_hidden 64 are refused. mlp_layout would refuse
    // them too, but without naming the setting.
    if (c.n_hidden_layers == 0 && c.output_dim() > c.decoder_hidden) {
        bad("n_hidden_layers", "is 0 while the " + std::to_string(c.output_dim()) +
                                   " outputs exceed decoder_hidden " + std::to_string(c.decoder_hidden));
    }
    // The grid limits (table sizes, resolutions) are checked by the one layout routine; its
    // message names the setting, the prefix says which grid.
    const auto check_layout = [](const char* prefix, const GridConfig& g) {
        try {
            // The layout is computed for its exceptions and thrown away; model_layout builds it
            // again.
            grid_layout(g.dim, g.n_levels, g.n_features_per_level, g.log2_hashmap_size,
                        g.base_resolution, g.per_level_scale);
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument(std::string("model configuration '") + prefix + "_*' " + e.what());
        }
    };
    check_layout("xy", c.spatial);
    if (c.has_phenology()) check_layout("t", c.phenology);
    if (c.latent()) {
        check_layout("code", c.code);
        check_layout("t1d", c.time);
    }
    return c;
}

}  // namespace

// A well-formed model outside the profile gives a list, not an exception; text that parse_object
// refuses still throws.
std::vector<ProfileProblem> model_profile_problems(std::string_view json_text) {
    return check_profile(parse_object(json_text));
}

// Skips the profile check, so a "latent" model can be read and described although check_profile
// lists it as a problem.
ModelConfig read_model_config(std::string_view json_text) { return read_settings(parse_object(json_text)); }

ModelConfig parse_model_config(std::string_view json_text) {
    const json obj = parse_object(json_text);
    // The profile goes first, so a foreign model is reported as such and not by a setting it
    // happens to lack.
    const std::vector<ProfileProblem> problems = check_profile(obj);
    if (!problems.empty()) throw std::invalid_argument(problems.front().message);
    return read_settings(obj);
}


// Writes the keys read_settings asks for, under the same branches, so read_model_config gets the
// same settings back. type, norm_mode and spatial_dims are constants of the profile, not taken
// from c. This json type sorts its keys, so the order of the assignments does not show in the
// text.
std::string model_config_json(const ModelConfig& c) {
    json j;
    j["type"] = "Loomfield";
    j["norm_mode"] = 3;
    j["temporal_mode"] = c.temporal_mode == TemporalMode::Latent ? "latent" : "hash3d";
    j["spatial_dims"] = 2;
    j["n_bands"] = c.n_bands;
    j["block_size"] = {c.block_h, c.block_w};
    j["decoder_output_dim"] = c.output_dim();
    auto put = [&](const char* p, const GridConfig& g) {
        const std::string s(p);
        j[s + "_hash_size"] = g.log2_hashmap_size;
        j[s + "_base_resolution"] = g.base_resolution;
        j[s + "_n_levels"] = g.n_levels;
        j[s + "_per_level_scale"] = g.per_level_scale;
        j[s + "_features_per_level"] = g.n_features_per_level;
    };
    put("xy", c.spatial);
    j["disable_temporal"] = c.disable_temporal;
    if (c.has_phenology()) {
        put("t", c.phenology);
        j["spatial_scale"] = c.spatial_scale;
    } else if (c.latent()) {
        put("code", c.code);
        put("t1d", c.time);
    }
    j["decoder_hidden"] = c.decoder_hidden;
    j["n_hidden_layers"] = c.n_hidden_layers;
    return j.dump();
}

}  // namespace klvr::engine
