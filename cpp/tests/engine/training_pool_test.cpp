#include "klvr/engine/training_pool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace klvr::engine {
namespace {

TEST(TrainingPool, SamplesNameTheirPixelAndTime) {
    // 2 frames of 3 rows x 4 columns; index 17 = frame 1, pixel 5 = row 1, column 1.
    const uint32_t idx[] = {0, 17};
    const uint32_t words[] = {0x40003C00u, 0x3C003800u};  // 1, 2 | 0.5, 1 as binary16
    const float times[] = {0.25f, 0.75f};
    IndexedPool p = make_indexed_pool(idx, 2, words, 2, true, times, 2, 12, 4, 2);
    float c[3], t[2];
    p.sample(1, 2, c, t);
    EXPECT_FLOAT_EQ(c[0], 1.5f / 4);
    EXPECT_FLOAT_EQ(c[1], 1.5f / 3);
    EXPECT_FLOAT_EQ(c[2], 0.75f);
    EXPECT_EQ(t[0], 0.5f);
    EXPECT_EQ(t[1], 1.0f);
}

TEST(TrainingPool, RefusesInconsistentInput) {
    const uint32_t idx[] = {24};
    const uint32_t words[] = {0};
    const float times[] = {0.0f, 1.0f};
    EXPECT_THROW(make_indexed_pool(idx, 1, words, 1, true, times, 2, 12, 4, 2), std::out_of_range);
    const uint32_t ok[] = {3};
    EXPECT_THROW(make_indexed_pool(ok, 1, words, 1, false, times, 2, 12, 4, 2), std::invalid_argument);
    EXPECT_THROW(make_indexed_pool(ok, 1, words, 1, true, times, 2, 12, 5, 2), std::invalid_argument);
    const float bad_cdf[] = {0.5f, 0.2f};
    EXPECT_THROW(check_pool_cdf(bad_cdf, 2, 2), std::invalid_argument);
    EXPECT_THROW(check_pool_cdf(bad_cdf, 1, 2), std::invalid_argument);
}

}  // namespace
}  // namespace klvr::engine
