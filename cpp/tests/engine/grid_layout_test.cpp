/*
 * Checks how grid_layout turns dimension, level count, features, log2 table size, base resolution
 * and per-level scale into per-level tables. A level's resolution decides its size, and sizes add
 * up to the later offsets, so one wrong rounding would shift what follows. Bad settings must end
 * in std::invalid_argument, and the parameterised suite also checks that the message names the
 * setting.
 */
#include "klvr/engine/grid_layout.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace klvr::engine;

TEST(GridLayout, Align8) {
    EXPECT_EQ(align8(0), 0u);
    EXPECT_EQ(align8(1), 8u);
    EXPECT_EQ(align8(8), 8u);
    EXPECT_EQ(align8(9), 16u);
    EXPECT_EQ(align8(4096), 4096u);
}

// A level is dense while resolution^2 fits the budget 2^14 = 16384: level 3 needs exactly 128^2 =
// 16384 and stays dense, level 4 would need 65536 and is capped and hashed. Offsets count
// parameters, not entries, so with 2 features they run 0, 256 * 2 = 512, 512 + 1024 * 2 = 2560.
TEST(GridLayout, TwoDimensionalDoublingExample) {
    auto layout = grid_layout(2, 5, 2, 14, 16.0, 2.0);
    const int64_t res[] = {16, 32, 64, 128, 256};
    const uint64_t sizes[] = {256, 1024, 4096, 16384, 16384};
    const uint64_t offsets[] = {0, 512, 2560, 10752, 43520};
    for (int l = 0; l < 5; ++l) {
        EXPECT_EQ(layout.levels[l].resolution, res[l]);
        EXPECT_DOUBLE_EQ(layout.levels[l].scale, static_cast<double>(res[l] - 1));
        EXPECT_EQ(layout.levels[l].size, sizes[l]);
        EXPECT_EQ(layout.levels[l].offset, offsets[l]);
        EXPECT_EQ(layout.levels[l].hashed, l == 4);
    }
    EXPECT_EQ(layout.n_params, 76288u);
}

TEST(GridLayout, NearIntegerResolutionsAreCorrectlyRounded) {
    // Correctly rounded single-precision steps give 14935.007 here (plain float32 exp2/log2 of
    // some libraries give 14934.997, which would flip the ceiling).
    const double raw = grid_level_raw_resolution(19, 32.0, 1.3819);
    EXPECT_GT(raw, 14935.0);
    EXPECT_LT(raw, 14935.01);
    EXPECT_EQ(grid_layout(3, 20, 2, 19, 32.0, 1.3819).levels[19].resolution, 14936);
    // Base 16 with scale 1.5 lands on exact integers for the first levels.
    auto layout = grid_layout(2, 4, 2, 19, 16.0, 1.5);
    EXPECT_EQ(layout.levels[1].resolution, 24);
    EXPECT_EQ(layout.levels[2].resolution, 36);
    EXPECT_EQ(layout.levels[3].resolution, 54);
}

TEST(GridLayout, RefusesSettingsOutsideLimits) {
    EXPECT_THROW(grid_layout(0, 4, 2, 19, 16, 1.5), std::invalid_argument);
    EXPECT_THROW(grid_layout(8, 4, 2, 19, 16, 1.5), std::invalid_argument);
    EXPECT_THROW(grid_layout(3, 0, 2, 19, 16, 1.5), std::invalid_argument);
    EXPECT_THROW(grid_layout(3, 4, 2, 31, 16, 1.5), std::invalid_argument);
    EXPECT_THROW(grid_layout(3, 4, 2, 19, -1, 1.5), std::invalid_argument);
    // The last level would reach 16 * 4^63 = 2^130, beyond the range of float32 and int64.
    EXPECT_THROW(grid_layout(3, 64, 2, 19, 16, 4.0), std::invalid_argument);
    // Level 0 alone would take 512^3 entries of 64 features, 2^33 parameters.
    EXPECT_THROW(grid_layout(3, 8, 64, 30, 512, 1.5), std::invalid_argument);
}

struct VanishingLevel {
    double base_resolution;
    double per_level_scale;
    const char* setting;
};

class GridLayoutVanishingLevel : public ::testing::TestWithParam<VanishingLevel> {};

// Positive settings whose float32 level resolution rounds to 0 would give tables of 0 entries.
TEST_P(GridLayoutVanishingLevel, IsRefusedNamingTheSetting) {
    const auto& c = GetParam();
    try {
        grid_layout(3, 4, 2, 19, c.base_resolution, c.per_level_scale);
        FAIL() << "accepted base " << c.base_resolution << " scale " << c.per_level_scale;
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(c.setting), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("expected at least 1"), std::string::npos) << e.what();
    }
}

// 1e-300 and 1e-46 are already 0 as float32, so level 0 fails and the base is blamed. With base 16
// and scale 1e-30, level 1 is still positive at 1.6e-29, but level 2 falls to about 1e-59 and
// rounds to 0, so the scale is blamed.
INSTANTIATE_TEST_SUITE_P(
    Refused, GridLayoutVanishingLevel,
    ::testing::Values(VanishingLevel{1e-300, 1.5, "'base_resolution' is 1e-300: level 0"},
                      VanishingLevel{1e-46, 2.0, "'base_resolution'"},
                      VanishingLevel{16.0, 1e-30, "'per_level_scale' is 1e-30: level 2"},
                      VanishingLevel{1e-30, 1e-10, "'per_level_scale' is 1e-10: level 2"}));

TEST(GridLayout, TinyButRepresentableSettingsKeepOneVertexPerAxis) {
    // float32 denormals still ceil to a resolution of 1: a legal, if useless, level.
    const auto layout = grid_layout(2, 3, 2, 10, 1e-40, 0.5);
    // The raw values 1e-40, 5e-41 and 2.5e-41 stay above the smallest float32 denormal, about
    // 1.4e-45.
    for (const auto& level : layout.levels) {
        EXPECT_EQ(level.resolution, 1);
        EXPECT_GE(level.size, 1u);
    }
}
