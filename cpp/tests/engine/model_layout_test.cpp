/*
 * Checks the parameter buffer's layout, from the decoder's blocks (mlp_layout) up to the JSON
 * description of a whole model. Components lie back to back, grids first and the decoder last, so
 * each offset is the sum of the sizes before it. describe_model_json reports settings outside the
 * native profile as problems but throws when no layout can be made, while model_profile_problems
 * runs the profile check alone.
 */
#include "klvr/engine/model_layout.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

using namespace klvr::engine;
using nlohmann::json;

namespace {

// Kept without braces so that describe can append overrides. The spatial grid takes 8^2, 16^2,
// 32^2 and a capped 1024 entries of 2 features, 4736 parameters in total.
const std::string kBase = R"("n_bands": 3, "xy_hash_size": 10, "xy_base_resolution": 8, "xy_n_levels": 4,
  "xy_per_level_scale": 2.0, "xy_features_per_level": 2, "t_hash_size": 14, "t_base_resolution": 16,
  "t_n_levels": 4, "t_per_level_scale": 1.5, "t_features_per_level": 2, "spatial_scale": 1.0,
  "decoder_hidden": 64, "n_hidden_layers": 2)";

json describe(const std::string& extra = "") { return json::parse(describe_model_json("{" + kBase + extra + "}")); }

}  // namespace

TEST(MlpLayout, FusedBlocks) {
    // Inputs and outputs are padded up to multiples of 16: 50 inputs become 64 and 6 outputs
    // become 16 rows. The blocks are 64 * 64 + 64 * 64 + 16 * 64 = 9216, while n_out keeps the
    // unpadded 6.
    const MlpLayout a = mlp_layout(50, 64, 6, 2);
    EXPECT_EQ(a.n_params, 9216u);
    EXPECT_EQ(a.layers.back().rows, 16);
    EXPECT_EQ(a.layers.back().n_out, 6);
    EXPECT_EQ(mlp_layout(40, 64, 3, 2).n_params, 8192u);
    EXPECT_EQ(mlp_layout(40, 64, 3, 1).layers.size(), 2u);
    const MlpLayout one = mlp_layout(20, 32, 6, 0);  // a single block of width x pad16(in)
    EXPECT_EQ(one.n_params, 32u * 32u);
    // Without hidden layers the single block has only width rows, here 4, too few for 6 outputs.
    EXPECT_THROW(mlp_layout(20, 4, 6, 0), std::invalid_argument);
    EXPECT_THROW(mlp_layout(0, 4, 6, 1), std::invalid_argument);
}

// Component order, offsets and sizes of the worked layouts: the hash3d field, the field
// without a temporal branch, and the latent field (code grid before time grid).
TEST(ModelLayout, ComponentsInBufferOrder) {
    struct Case {
        std::string extra;
        std::vector<std::string> names;
        std::vector<uint64_t> sizes;
    };
    // The phenology grid is 3D with a budget of 2^14: 16^3 = 4096 and 24^3 = 13824 entries are
    // dense, the next two levels are capped at 16384, and the sum 50688 times 2 features is
    // 101376.
    const uint64_t spatial = 4736, phenology = 101376;  // the worked grid layouts
    // The second case names the latent mode without any code grid settings, so disable_temporal
    // has to win over temporal_mode. Its decoder gets 8 inputs, padded to 16, and keeps the size
    // of the first. In the third, t_n_levels 0 must go unnoticed because no hash3d grid is built,
    // and the time grid holds 8^2 + 16^2 = 64 + 256 entries of 4 features.
    const Case cases[] = {
        {"", {"spatial", "phenology", "decoder"}, {spatial, phenology, 64 * 16 + 64 * 64 + 16 * 64}},
        {R"(, "disable_temporal": true, "temporal_mode": "latent")", {"spatial", "decoder"},
         {spatial, 64 * 16 + 64 * 64 + 16 * 64}},
        {R"(, "temporal_mode": "latent", "code_hash_size": 10, "code_base_resolution": 8,
            "code_n_levels": 4, "code_per_level_scale": 2.0, "code_features_per_level": 2,
            "t1d_hash_size": 10, "t1d_base_resolution": 8, "t1d_n_levels": 2, "t1d_per_level_scale": 2.0,
            "t1d_features_per_level": 4, "t_n_levels": 0)",
         {"spatial", "code", "time", "decoder"}, {spatial, spatial, (64 + 256) * 4, 64 * 16 + 64 * 64 + 16 * 64}},
    };
    for (const Case& c : cases) {
        const json d = describe(c.extra);
        ASSERT_EQ(d["components"].size(), c.names.size()) << c.extra;
        // The running sum checks that there are no gaps or overlaps, and at the end it must equal
        // n_params.
        uint64_t offset = 0;
        for (size_t i = 0; i < c.names.size(); ++i) {
            const json& comp = d["components"][i];
            EXPECT_EQ(comp["name"], c.names[i]);
            EXPECT_EQ(comp["offset"], offset);
            EXPECT_EQ(comp["size"], c.sizes[i]) << c.names[i];
            EXPECT_EQ(comp["kind"], i + 1 == c.names.size() ? "mlp" : "grid");
            offset += c.sizes[i];
        }
        EXPECT_EQ(d["n_params"], offset);
    }
}

TEST(ModelLayout, DescriptionFields) {
    const json d = describe(R"(, "block_size": [2, 1], "xy_features_per_level": 3)");
    EXPECT_TRUE(d["native"]);
    EXPECT_TRUE(d["profile_problems"].empty());
    EXPECT_EQ(d["output_dim"], 6);
    EXPECT_EQ(d["decoder_input_dim"], 4 * 3 + 4 * 2);
    EXPECT_EQ(d["temporal_mode"], "hash3d");
    // the normalised configuration lays out the same model
    EXPECT_EQ(json::parse(describe_model_json(d["config"].dump()))["n_params"], d["n_params"]);
    const json& spatial = d["components"][0];
    EXPECT_EQ(spatial["dim"], 2);
    EXPECT_EQ(spatial["output_dim"], 12);
    // Four levels give five offsets: the last one marks the end, so a level's extent is the
    // difference of two neighbours.
    EXPECT_EQ(spatial["level_offsets"].size(), 5u);
    EXPECT_EQ(spatial["level_offsets"].back(), spatial["size"]);
    EXPECT_EQ(spatial["level_is_hashed"], json::parse("[false, false, false, true]"));
    const json& decoder = d["components"].back();
    // The 4 * 3 + 4 * 2 = 20 features are padded to 32 inputs, which makes the first block 64 * 32
    // and puts the last at 64 * 32 + 64 * 64 = 6144.
    EXPECT_EQ(decoder["n_inputs"], 32);
    EXPECT_EQ(decoder["n_output_dims"], 6);
    EXPECT_EQ(decoder["layers"].size(), 3u);
    EXPECT_EQ(decoder["layers"][2]["rows"], 16);
    EXPECT_EQ(decoder["layers"][2]["n_out"], 6);
    EXPECT_EQ(decoder["layers"][2]["offset"], 64 * 32 + 64 * 64);
}

// The problems come in the order of the check, not of the text. With any mismatch there is no
// normalised configuration, so config is null although the components are still laid out.
TEST(ModelLayout, ProblemsAreReportedNotRaised) {
    const json d = describe(R"(, "type": "dense", "enable_deformation": 1, "temporal_mode": "hash4d")");
    EXPECT_FALSE(d["native"]);
    EXPECT_TRUE(d["config"].is_null());
    ASSERT_EQ(d["profile_problems"].size(), 3u);
    EXPECT_EQ(d["profile_problems"][0]["key"], "type");
    EXPECT_EQ(d["profile_problems"][1]["key"], "enable_deformation");
    EXPECT_EQ(d["profile_problems"][2]["key"], "temporal_mode");
    EXPECT_EQ(d["components"].size(), 3u);  // "hash4d" lays out as hash3d
    // a configuration that cannot be laid out is still an error
    EXPECT_THROW(describe_model_json(R"({"n_bands": 3})"), std::invalid_argument);
    EXPECT_THROW(describe(R"(, "temporal_mode": "latent")"), std::invalid_argument);  // no code grid
}

TEST(ModelLayout, ProfileCheck) {
    struct Case {
        const char* text;
        std::vector<std::pair<std::string, ProfileProblem::Kind>> problems;
    };
    using K = ProfileProblem::Kind;
    // Integers are read the way Python's int() reads them: 2.9 truncates to 2, and text may have
    // spaces, a sign and single underscores between digits, but "2_" and "3.0" are errors. 2.0 and
    // 1e300 do convert, so they are mismatches. A null norm_mode passes, while a null spatial_dims
    // stops the check and hides the later temporal_mode problem.
    const Case cases[] = {
        {"{}", {}},
        {R"({"norm_mode": null, "spatial_dims": 2.9, "type": "Loomfield"})", {}},
        {R"({"norm_mode": " +3 ", "spatial_dims": "0_2"})", {}},
        {R"({"norm_mode": 2.0})", {{"norm_mode", K::Mismatch}}},
        {R"({"spatial_dims": 1e300})", {{"spatial_dims", K::Mismatch}}},
        {R"({"spatial_dims": "00000000000000000000000002"})", {}},
        {R"({"enable_deformation": "false", "type": null})", {{"type", K::Mismatch}, {"enable_deformation", K::Mismatch}}},
        // the check ends where int() would raise
        {R"({"spatial_dims": null, "temporal_mode": "latent"})", {{"spatial_dims", K::NotAnInteger}}},
        {R"({"type": 1, "norm_mode": "3.0", "temporal_mode": "latent"})",
         {{"type", K::Mismatch}, {"norm_mode", K::BadIntegerText}}},
        {R"({"spatial_dims": "2_", "norm_mode": [3]})", {{"spatial_dims", K::BadIntegerText}}},
        {R"({"norm_mode": {}})", {{"norm_mode", K::NotAnInteger}}},
    };
    for (const Case& c : cases) {
        const auto problems = model_profile_problems(c.text);
        ASSERT_EQ(problems.size(), c.problems.size()) << c.text;
        for (size_t i = 0; i < problems.size(); ++i) {
            EXPECT_EQ(problems[i].key, c.problems[i].first) << c.text;
            EXPECT_EQ(problems[i].kind, c.problems[i].second) << c.text;
            // Searching backwards from position 0 can only match at the start, so this is a prefix
            // test.
            EXPECT_EQ(problems[i].message.rfind("model configuration '" + problems[i].key + "' ", 0), 0u);
        }
    }
    EXPECT_THROW(model_profile_problems("[]"), std::invalid_argument);
}
