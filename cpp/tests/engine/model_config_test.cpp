/*
 * Checks parse_model_config, which turns a JSON text into a validated ModelConfig or throws
 * std::invalid_argument. Most tests start from base_json, a complete valid configuration, and
 * append one setting that overrides or adds to it. The cases cover derived sizes, lenient number
 * and flag forms, refused values, and limits on nesting, text size and message length.
 */
#include "klvr/engine/model_config.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace klvr::engine;

namespace {

// The extra text goes before the closing brace and must start with a comma. A key repeated there
// replaces the earlier one because the last duplicate wins, and the override tests depend on that.
std::string base_json(const std::string& extra = "") {
    return R"({"type": "Loomfield", "norm_mode": 3, "n_output_dims": 6, "n_bands": 6,
      "block_size": [2, 2], "decoder_output_dim": 24,
      "xy_hash_size": 19, "xy_base_resolution": 16, "xy_n_levels": 16,
      "xy_per_level_scale": 1.5, "xy_features_per_level": 2,
      "t_hash_size": 17, "t_base_resolution": 8, "t_n_levels": 8, "t_per_level_scale": 1.5,
      "t_features_per_level": 2, "spatial_scale": 1.0, "decoder_hidden": 64,
      "n_hidden_layers": 2, "spatial_dims": 2, "disable_temporal": false,
      "temporal_mode": "hash3d")" +
           extra + "}";
}

}  // namespace

TEST(ModelConfig, ParsesTheRecordedSettings) {
    const ModelConfig c = parse_model_config(base_json());
    EXPECT_EQ(c.n_bands, 6);
    // A 2 x 2 block has 4 pixels, times 6 bands gives 24 outputs. The decoder input joins both
    // grids: 16 levels * 2 features + 8 * 2 = 48.
    EXPECT_EQ(c.block_pixels(), 4);
    EXPECT_EQ(c.output_dim(), 24);
    EXPECT_EQ(c.decoder_in_dim(), 48);
    EXPECT_EQ(c.spatial.n_levels, 16);
    EXPECT_EQ(c.phenology.log2_hashmap_size, 17);
    EXPECT_FALSE(c.disable_temporal);
    // Writing the configuration out and parsing it again must keep the derived sizes.
    const ModelConfig again = parse_model_config(model_config_json(c));
    EXPECT_EQ(again.output_dim(), c.output_dim());
    EXPECT_EQ(again.decoder_in_dim(), c.decoder_in_dim());
}

TEST(ModelConfig, WholeFloatsAndTruncatedBandCounts) {
    // The recorded configuration may hold floats where the network took integers.
    const ModelConfig c = parse_model_config(
        base_json(R"(, "n_bands": 6.0, "xy_n_levels": 16.0, "block_size": [2.0, 2], "norm_mode": "3")"));
    EXPECT_EQ(c.n_bands, 6);
    EXPECT_EQ(c.spatial.n_levels, 16);
}

// Type, block size and decoder output size are left out as well. The output falls back to 3 bands
// for a single pixel, and the decoder sees only the spatial grid's 4 * 2 = 8 features.
TEST(ModelConfig, DisabledTemporalNeedsNoTemporalSettings) {
    const ModelConfig c = parse_model_config(
        R"({"n_bands": 3, "xy_hash_size": 10, "xy_base_resolution": 8, "xy_n_levels": 4,
            "xy_per_level_scale": 2.0, "xy_features_per_level": 2, "decoder_hidden": 32,
            "n_hidden_layers": 1, "disable_temporal": true})");
    EXPECT_EQ(c.decoder_in_dim(), 8);
    EXPECT_EQ(c.output_dim(), 3);
}

// A flag's truth is the interpreter's, as the network forms read it: the same configuration
// must give the same layout on both sides.
struct FlagCase {
    // JSON text pasted in as the flag's value, so a string case carries its own quotes.
    const char* value;
    bool truth;
};

class ModelConfigFlag : public ::testing::TestWithParam<FlagCase> {};

TEST_P(ModelConfigFlag, ReadsTheInterpretersTruth) {
    const FlagCase f = GetParam();
    const ModelConfig c = parse_model_config(base_json(std::string(", \"disable_temporal\": ") + f.value));
    EXPECT_EQ(c.disable_temporal, f.truth) << f.value;
    // A true flag drops the temporal grid's 16 inputs, 48 - 16 = 32, so a misread flag would
    // change the decoder's shape.
    EXPECT_EQ(c.decoder_in_dim(), f.truth ? 32 : 48) << f.value;
    const std::string deformation = base_json(std::string(", \"enable_deformation\": ") + f.value);
    // The same truth rule decides whether deformation is switched on, which the engine refuses, so
    // only values that count as false may parse.
    if (f.truth) {
        EXPECT_THROW(parse_model_config(deformation), std::invalid_argument) << f.value;
    } else {
        EXPECT_NO_THROW(parse_model_config(deformation)) << f.value;
    }
}

// Numbers are false only when equal to zero, so 0.5 is true and must not be truncated first.
// Strings, arrays and objects are false only when empty: the texts "0" and "false" are true, and
// so is [false].
INSTANTIATE_TEST_SUITE_P(
    Values, ModelConfigFlag,
    ::testing::Values(FlagCase{"true", true}, FlagCase{"false", false}, FlagCase{"1", true},
                      FlagCase{"0", false}, FlagCase{"0.0", false}, FlagCase{"-0.0", false},
                      FlagCase{"0.5", true}, FlagCase{"2", true}, FlagCase{"\"\"", false},
                      FlagCase{"\"0\"", true}, FlagCase{"\"false\"", true}, FlagCase{"\" \"", true},
                      FlagCase{"null", false}, FlagCase{"[]", false}, FlagCase{"[0]", true},
                      FlagCase{"[false]", true}, FlagCase{"{}", false}, FlagCase{"{\"a\": 0}", true}));

class ModelConfigRefusal : public ::testing::TestWithParam<std::string> {};

TEST_P(ModelConfigRefusal, IsInvalidArgument) {
    EXPECT_THROW(parse_model_config(base_json(GetParam())), std::invalid_argument);
}

// Some cases are refused only after conversion. 18446744073709551615 is 2^64 - 1 and would become
// -1 in a signed 64-bit integer, 1e300 overflows float32, and 1e-300 rounds to 0 there. A
// decoder_output_dim of 6 contradicts the 24 outputs that 6 bands and a 2 x 2 block need, and the
// deformation text "false" counts as true.
INSTANTIATE_TEST_SUITE_P(
    Refused, ModelConfigRefusal,
    ::testing::Values(R"(, "type": "dense")", R"(, "temporal_mode": "latent")",
                      R"(, "norm_mode": 2)", R"(, "spatial_dims": 3)",
                      R"(, "enable_deformation": true)", R"(, "enable_deformation": "false")",
                      R"(, "xy_hash_size": 31)", R"(, "xy_n_levels": 65)",
                      R"(, "xy_n_levels": 2.5)", R"(, "t_features_per_level": 0)",
                      R"(, "decoder_hidden": 100000)", R"(, "n_hidden_layers": 33)",
                      R"(, "n_bands": 5000)", R"(, "block_size": [65, 1])",
                      R"(, "block_size": [2])", R"(, "decoder_output_dim": 6)",
                      R"(, "xy_base_resolution": 0)", R"(, "xy_per_level_scale": "1.5")",
                      R"(, "spatial_scale": null)", R"(, "xy_base_resolution": 1e300)",
                      R"(, "n_bands": 1e300)", R"(, "decoder_hidden": 18446744073709551615)",
                      R"(, "xy_base_resolution": 1e-300)", R"(, "t_per_level_scale": 1e-30)"));

// A deeply nested value under a key the engine reads must be refused before anything renders
// it into a message (rendering recurses once per level).
TEST(ModelConfig, DeepNestingIsRefusedBeforeItIsWalked) {
    // The last key is one the engine does not read, so the depth check has to cover the whole
    // document and not just the values that are looked up.
    for (const char* key : {"type", "n_bands", "xy_n_levels", "block_size", "unread_key"}) {
        for (int depth : {kMaxConfigDepth, 65000, 400000}) {
            // The brackets sit inside the outer object, so the document is one level deeper than
            // the value itself.
            const std::string value = std::string(depth, '[') + std::string(depth, ']');
            try {
                parse_model_config(base_json(std::string(", \"") + key + "\": " + value));
                FAIL() << key << " nested " << depth << " deep was accepted";
            } catch (const std::invalid_argument& e) {
                const std::string what = e.what();
                EXPECT_NE(what.find("deeper than"), std::string::npos) << key << ": " << what;
                // A short message shows that the nested value was not copied into it.
                EXPECT_LT(what.size(), 200u);
            }
        }
    }
    // One level less is parsed (and refused for its meaning, with a short message).
    const std::string shallow = std::string(kMaxConfigDepth - 2, '[') + std::string(kMaxConfigDepth - 2, ']');
    try {
        parse_model_config(base_json(", \"type\": " + shallow));
        FAIL() << "a nested type was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("expected \"Loomfield\""), std::string::npos) << e.what();
    }
}

TEST(ModelConfig, ParseErrorsQuoteAShortenedToken) {
    // JSON forbids a raw control character inside a string, so parsing fails at the end of a token
    // of 500000 characters. An error that quoted the token whole would be as long as the input.
    const std::string text = base_json(", \"name\": \"" + std::string(500000, 'x') + "\u0001\"");
    try {
        parse_model_config(text);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_LT(std::string(e.what()).size(), 300u);
    }
}

TEST(ModelConfig, MalformedText) {
    // Both "[]" and "null" are valid JSON, but a configuration must be an object.
    for (const char* text : {"", "[]", "{", "null", "{\"n_bands\": 3"}) {
        EXPECT_THROW(parse_model_config(text), std::invalid_argument) << text;
    }
    // One byte over the size limit.
    EXPECT_THROW(parse_model_config(std::string(kMaxConfigJsonBytes + 1, ' ')),
                 std::invalid_argument);
    EXPECT_THROW(parse_model_config(std::string(100000, '[')), std::invalid_argument);
}
