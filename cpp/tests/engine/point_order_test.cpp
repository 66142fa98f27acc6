#include "../../src/engine/point_order_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

namespace klvr::engine {
namespace {

struct OrderCase {
    const char* name;
    size_t n;
    std::function<void(std::mt19937&, float*)> row;  // one (x, y, t) row
};

// The bucketed sort gives the order of one full sort of the (key, index) pairs: ties (equal
// positions) in index order, whatever the spread over the buckets.
TEST(PointOrder, SortByPositionEqualsAFullSort) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const OrderCase cases[] = {
        {"uniform", 50000, [&](std::mt19937& g, float* c) { c[0] = unit(g); c[1] = unit(g); c[2] = unit(g); }},
        // every point in one coarse row: one bucket larger than a task
        {"one row", 40000, [&](std::mt19937& g, float* c) { c[0] = unit(g); c[1] = 0.25f; c[2] = unit(g); }},
        // one coarse row just small enough to be sorted by one task, on its lower bits
        {"one row, one task", 16000, [&](std::mt19937& g, float* c) { c[0] = unit(g); c[1] = 0.75f; c[2] = unit(g); }},
        // pixel centres of a 512 x 512 x 64 cube: the points of a coarse row agree on most of
        // their row bits, whose bytes the sort skips
        {"pixel centres", 40000,
         [&](std::mt19937& g, float* c) {
             c[0] = (std::floor(unit(g) * 512) + 0.5f) / 512;
             c[1] = (std::floor(unit(g) * 512) + 0.5f) / 512;
             c[2] = std::floor(unit(g) * 64) / 63;
         }},
        // positions apart in the key's lowest bits only: times a quantisation step or a few apart
        {"fine times", 20000,
         [&](std::mt19937& g, float* c) {
             c[0] = std::floor(unit(g) * 8) / 8;
             c[1] = std::floor(unit(g) * 8) / 8;
             c[2] = std::floor(unit(g) * 600) / 1048575.0f;
         }},
        // few distinct positions: long runs of equal keys
        {"repeated", 30000,
         [&](std::mt19937& g, float* c) { c[0] = std::floor(unit(g) * 4) / 4; c[1] = std::floor(unit(g) * 3) / 3; c[2] = 0.5f; }},
        {"outside the unit cube", 5000,
         [&](std::mt19937& g, float* c) { c[0] = unit(g) * 3 - 1; c[1] = unit(g) < 0.1f ? nan : unit(g) * 3 - 1; c[2] = -2.0f; }},
        {"one point", 1, [&](std::mt19937& g, float* c) { c[0] = unit(g); c[1] = unit(g); c[2] = unit(g); }},
        {"no point", 0, [&](std::mt19937&, float*) {}},
    };
    for (const OrderCase& oc : cases) {
        std::mt19937 g(7);
        std::vector<float> coords(oc.n * 3);
        for (size_t i = 0; i < oc.n; ++i) oc.row(g, coords.data() + 3 * i);
        PointOrder expected(oc.n);
        for (size_t i = 0; i < oc.n; ++i) expected[i] = {position_key(coords.data() + 3 * i), static_cast<uint32_t>(i)};
        std::sort(expected.begin(), expected.end());
        PointOrder order, keys;
        sort_by_position(coords.data(), oc.n, order, keys);
        EXPECT_EQ(order, expected) << oc.name;
    }
}

}  // namespace
}  // namespace klvr::engine
