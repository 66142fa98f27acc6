/*
 * Checks two passes over row-major matrices. screen_rows flags rows holding a NaN or infinity and
 * zeroes the flagged ones in place; column_ranges finds the lowest and highest finite value of
 * each column among the used rows.
 */
#include "klvr/codec/row_prep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "klvr/util/half.h"

using namespace klvr::codec;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

}  // namespace

TEST(ScreenRows, NonFiniteRowsJoinNoDataAndNoDataRowsAreZero) {
    std::vector<float> v = {1, 2, kNaN, 4, 5, 6, 7, -kInf, 9, 10};
    // Row 4 comes in already flagged: its finite 9 and 10 must be zeroed too, and its flag kept.
    std::vector<uint8_t> nd = {0, 0, 0, 0, 1};
    screen_rows(v.data(), false, 5, 2, reinterpret_cast<bool*>(nd.data()));
    EXPECT_EQ(nd, (std::vector<uint8_t>{0, 1, 0, 1, 1}));
    EXPECT_EQ(v, (std::vector<float>{1, 2, 0, 0, 5, 6, 0, 0, 0, 0}));
    // -0.0 compares equal to 0.0, so the comparison above cannot see a wrong sign.
    EXPECT_FALSE(std::signbit(v[6]));
}

TEST(ScreenRows, HalfInfinityAndNaN) {
    std::vector<uint16_t> v = {0x3c00u, 0x7c00u, 0xfe00u, 0x4000u};
    std::vector<uint8_t> nd(4, 0);
    screen_rows(v.data(), true, 4, 1, reinterpret_cast<bool*>(nd.data()));
    EXPECT_EQ(nd, (std::vector<uint8_t>{0, 1, 1, 0}));
    EXPECT_EQ(v, (std::vector<uint16_t>{0x3c00u, 0, 0, 0x4000u}));
}

TEST(ColumnRanges, FiniteValuesOfUsedRowsAcrossBlocks) {
    const size_t n = 200000;
    std::vector<float> v(2 * n);
    std::vector<uint8_t> used(n, 1);
    for (size_t r = 0; r < n; ++r) {
        v[2 * r] = static_cast<float>(r % 1000);
        // Column 1 never has a finite value, so it must report found as false.
        v[2 * r + 1] = kNaN;
    }
    v[2 * 150000] = -5.0f;
    used[150000] = 0;  // not used: its -5 does not count
    // The maximum sits in the very last row, so dropping the tail of the data would show.
    v[2 * 199999] = 1e6f;
    const ColumnRanges r = column_ranges(v.data(), false, n, 2, reinterpret_cast<const bool*>(used.data()));
    EXPECT_EQ(r.lo[0], 0.0f);
    EXPECT_EQ(r.hi[0], 1e6f);
    EXPECT_TRUE(r.found[0]);
    EXPECT_FALSE(r.found[1]);
    EXPECT_THROW(column_ranges(v.data(), false, n, 0, nullptr), std::invalid_argument);
}
