/*
 * Builds pools from packed indices and targets or from rows marked in a mask, then reads them back
 * through samples, raw records or a scatter into a dense array. Inconsistent sizes, indices and
 * CDFs must be refused with an exception of a particular type. The masked tests start from an
 * empty pool, which fill_masked_pool then fills.
 */
#include "klvr/engine/training_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>
#include <cmath>
#include <stdexcept>

namespace klvr::engine {
namespace {

TEST(TrainingPool, SamplesNameTheirPixelAndTime) {
    // 2 frames of 3 rows x 4 columns; index 17 = frame 1, pixel 5 = row 1, column 1.
    const uint32_t idx[] = {0, 17};
    // The low half of a word is the first target: 0x40003C00 holds 1, then 2.
    const uint32_t words[] = {0x40003C00u, 0x3C003800u};  // 1, 2 | 0.5, 1 as binary16
    const float times[] = {0.25f, 0.75f};
    IndexedPool p = make_indexed_pool(idx, 2, words, 2, true, times, 2, 12, 4, 2);
    float c[3], t[2];
    p.sample(1, 2, c, t);
    // Coordinates are pixel centres scaled to the unit range: column 1 of 4 gives 0.375, row 1 of
    // 3 gives 0.5, and the time is looked up by frame.
    EXPECT_FLOAT_EQ(c[0], 1.5f / 4);
    EXPECT_FLOAT_EQ(c[1], 1.5f / 3);
    EXPECT_FLOAT_EQ(c[2], 0.75f);
    EXPECT_EQ(t[0], 0.5f);
    EXPECT_EQ(t[1], 1.0f);
}

TEST(TrainingPool, RefusesInconsistentInput) {
    // Two frames of 12 pixels allow indices 0 to 23, so 24 is the first one out of range.
    const uint32_t idx[] = {24};
    const uint32_t words[] = {0};
    const float times[] = {0.0f, 1.0f};
    EXPECT_THROW(make_indexed_pool(idx, 1, words, 1, true, times, 2, 12, 4, 2), std::out_of_range);
    const uint32_t ok[] = {3};
    // Two float32 targets need two words per sample, and only one is given.
    EXPECT_THROW(make_indexed_pool(ok, 1, words, 1, false, times, 2, 12, 4, 2), std::invalid_argument);
    // Twelve pixels do not divide into rows of five.
    EXPECT_THROW(make_indexed_pool(ok, 1, words, 1, true, times, 2, 12, 5, 2), std::invalid_argument);
    // The values fall, which a cumulative curve cannot do; the second check instead passes one
    // value for two samples.
    const float bad_cdf[] = {0.5f, 0.2f};
    EXPECT_THROW(check_pool_cdf(bad_cdf, 2, 2), std::invalid_argument);
    EXPECT_THROW(check_pool_cdf(bad_cdf, 1, 2), std::invalid_argument);
}

}  // namespace
}  // namespace klvr::engine

namespace {

// One frame with a row width of 1 makes a sample's index equal to its row number.
klvr::engine::IndexedPool empty_pool(bool f16, int n_out, size_t n_rows) {
    const std::vector<float> times(1, 0.0f);
    return klvr::engine::make_indexed_pool(nullptr, 0, nullptr, 0, f16, times.data(), 1,
                                           static_cast<int64_t>(n_rows), 1, n_out);
}

}  // namespace

TEST(MaskedPool, GathersMarkedRowsInOrderAndScattersThemBack) {
    const size_t n = 200003;  // several blocks and a partial one
    const int n_out = 2;
    std::vector<float> values(n * n_out);
    std::vector<uint8_t> flags(n);
    for (size_t r = 0; r < n; ++r) {
        // Drops rows 1, 4, 7 and so on, so record numbers and row numbers drift apart.
        flags[r] = (r % 3) != 1;
        values[2 * r] = static_cast<float>(r);
        values[2 * r + 1] = -static_cast<float>(r) * 0.5f;
    }
    // std::vector<bool> has no bool array to point to, hence the byte flags, which hold only 0 or
    // 1.
    const bool* valid = reinterpret_cast<const bool*>(flags.data());
    auto pool = empty_pool(false, n_out, n);
    klvr::engine::fill_masked_pool(pool, values.data(), valid, n, n_out);
    size_t k = 0;
    for (size_t r = 0; r < n; ++r) {
        if (!flags[r]) continue;
        uint32_t index;
        float t[2];
        // A record is a 4-byte row index followed by its two floats; k advances only on marked
        // rows.
        std::memcpy(&index, pool.records.data() + k * pool.record_bytes, 4);
        std::memcpy(t, pool.records.data() + k * pool.record_bytes + 4, 8);
        ASSERT_EQ(index, r);
        ASSERT_EQ(t[0], values[2 * r]);
        ASSERT_EQ(t[1], values[2 * r + 1]);
        ++k;
    }
    EXPECT_EQ(pool.n_samples, k);
    std::vector<float> back(n * n_out, 0.0f);
    klvr::engine::scatter_pool_targets(pool, back.data(), n, n_out);
    for (size_t r = 0; r < n; ++r) {
        ASSERT_EQ(back[2 * r], flags[r] ? values[2 * r] : 0.0f);
        ASSERT_EQ(back[2 * r + 1], flags[r] ? values[2 * r + 1] : 0.0f);
    }
    // Row 200002 is unmarked, so the last stored index is 200001. An array of n - 1 rows would
    // still hold it; n - 2 is the first size that fails.
    EXPECT_THROW(klvr::engine::scatter_pool_targets(pool, back.data(), n - 2, n_out), std::out_of_range);
    EXPECT_THROW(klvr::engine::scatter_pool_targets(pool, back.data(), n, 1), std::invalid_argument);
}

TEST(MaskedPool, NamesTheFirstNonFiniteTargetInRowOrder) {
    const size_t n = 300000;
    std::vector<uint16_t> values(n, 0x3c00u);  // 1.0
    std::vector<uint8_t> flags(n, 1);
    values[250001] = 0x7c00u;  // +inf, in a later block
    values[70000] = 0x7e00u;   // NaN
    flags[70000] = 0;          // not marked: not checked
    values[180000] = 0xfc00u;  // -inf: the first one marked
    auto pool = empty_pool(true, 1, n);
    // The message is checked as well as the type, so the exception is caught by hand.
    try {
        klvr::engine::fill_masked_pool(pool, values.data(), reinterpret_cast<const bool*>(flags.data()), n, 1);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "target value 0 of row 180000 is not finite");
    }
}
