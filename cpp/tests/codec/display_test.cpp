/*
 * Checks the conversion of interleaved float pixels into bytes for display, and two helpers that
 * deal with non-finite values. display_bytes picks bands through a DisplayMapping, optionally
 * stretches them, clamps to 0..1 and truncates to 0..255. nonfinite_pixels reduces each pixel to a
 * flag, while finite_planes reorders pixels into band planes. Outputs are prefilled with values
 * the results do not contain, so an element left unwritten is noticed.
 */
#include "klvr/codec/display.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

using namespace klvr::codec;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

struct Case {
    const char* name;
    std::vector<float> values;  // pixels x bands
    int64_t n_bands;
    // Source band for each output channel, in output order; a band may appear more than once.
    std::vector<int64_t> bands;
    bool stretch;
    // The stretch maps a value to (value - low) / span before scaling to bytes.
    double low, span;
    // One flag per pixel, not per value; a set flag makes all output channels of that pixel 0.
    std::vector<uint8_t> nodata;  // empty: none
    std::vector<uint8_t> expected;
};

class DisplayBytes : public ::testing::TestWithParam<Case> {};

TEST_P(DisplayBytes, MatchesTheConversion) {
    const Case& c = GetParam();
    const int64_t n = static_cast<int64_t>(c.values.size()) / c.n_bands;
    // The mapping holds bare pointers into the test parameter, which outlives the call.
    DisplayMapping m;
    m.bands = c.bands.data();
    m.n_out = static_cast<int>(c.bands.size());
    m.stretch = c.stretch;
    m.low = c.low;
    m.span = c.span;
    // No mask is signalled by a null pointer. The empty vector is tested explicitly, since its
    // data() need not be null.
    m.nodata = c.nodata.empty() ? nullptr : c.nodata.data();
    std::vector<uint8_t> out(c.expected.size(), 77);
    display_bytes({c.values.data(), n, c.n_bands}, m, out.data());
    EXPECT_EQ(out, c.expected);
}

// Worked values: 0.25 * 255 = 63.75 gives 63. In the reordered case, bands 2, 1, 1 of one pixel
// read 1.0, 0.5, 0.5. In the stretch case, (0.4 - 0.2) / 0.4 = 0.5 gives 127. In the degenerate
// case, 0.0001 / 1e-6 = 100 is clamped to 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayBytes,
    ::testing::Values(
        // 0.999 * 255 = 254.7 truncates; NaN is 0, infinities the ends
        Case{"plain", {0.25f, 2.0f, -3.0f, 0.999f, kNaN, kInf, -kInf}, 1, {0}, false, 0, 1, {},
             {63, 255, 0, 254, 0, 255, 0}},
        Case{"bands_reordered", {0.1f, 0.5f, 1.0f, 0.0f}, 4, {2, 1, 1}, false, 0, 1, {},
             {255, 127, 127}},
        Case{"stretch", {0.2f, 0.4f, 0.6f, kNaN}, 1, {0}, true, 0.2, 0.4, {}, {0, 127, 255, 0}},
        // a constant frame: span 1e-6 puts everything above the low bound at full intensity
        Case{"degenerate_stretch", {0.3f, 0.3001f, 0.2f}, 1, {0}, true, 0.3, 1e-6, {},
             {0, 255, 0}},
        Case{"nodata_black", {0.5f, 0.5f, 1.0f, 1.0f}, 2, {0, 1}, false, 0, 1, {0, 1},
             {127, 127, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DisplayBytes, RefusesBadMappings) {
    const std::vector<float> v(6, 0.5f);
    std::vector<uint8_t> out(6);
    // Pixels of 3 bands have bands 0..2. The bad entry is the second one, so checking only the
    // first would miss it.
    const int64_t bad_band[] = {0, 3};
    const int64_t none[] = {0};
    DisplayMapping m;
    m.bands = bad_band;
    m.n_out = 2;
    EXPECT_THROW(display_bytes({v.data(), 2, 3}, m, out.data()), std::invalid_argument);
    m.bands = none;
    // The list holds a single band, so the count of 5 has to be refused before the list is read.
    m.n_out = 5;
    EXPECT_THROW(display_bytes({v.data(), 2, 3}, m, out.data()), std::invalid_argument);
    // The mapping is valid from here on, which leaves the null pointers as the only cause of
    // refusal.
    m.n_out = 1;
    EXPECT_THROW(display_bytes({nullptr, 2, 3}, m, out.data()), std::invalid_argument);
    EXPECT_THROW(display_bytes({v.data(), 2, 3}, m, nullptr), std::invalid_argument);
}

TEST(NonfinitePixels, AnyBandCounts) {
    // Four pixels of 3 bands: the bad value sits in the last band of the first two pixels and in
    // the first band of the third.
    const std::vector<float> v = {1, 2, kNaN, 0, 0, kInf, 0, 0, -kInf, 5, 6, 7};
    std::vector<uint8_t> out(4, 9);
    nonfinite_pixels({v.data(), 4, 3}, out.data());
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 1, 1, 0}));
    EXPECT_THROW(nonfinite_pixels({v.data(), 4, 0}, out.data()), std::invalid_argument);
}

TEST(FinitePlanes, BandSequentialWithNonFiniteReplaced) {
    const float kMax = std::numeric_limits<float>::max();
    // As pixels these are (1, NaN), (-inf, inf), (-0, 2.5). Plane 0 comes first in the output: NaN
    // becomes 0, and infinities become the largest finite value of the same sign.
    const std::vector<float> v = {1, kNaN, -kInf, kInf, -0.0f, 2.5f};  // 3 pixels x 2 bands
    std::vector<float> out(6, 9);
    finite_planes({v.data(), 3, 2}, out.data());
    const std::vector<float> want = {1, -kMax, -0.0f, 0, kMax, 2.5f};
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(out[i], want[i]) << i;
        // EXPECT_EQ treats -0 and +0 as equal, so the sign needs its own check.
        EXPECT_EQ(std::signbit(out[i]), std::signbit(want[i])) << i;
    }
    EXPECT_THROW(finite_planes({v.data(), 3, 0}, out.data()), std::invalid_argument);
    EXPECT_THROW(finite_planes({v.data(), 3, 2}, nullptr), std::invalid_argument);
}

}  // namespace
