/*
 * Exercises a sparse store of outliers, given as flat positions with values. One call scatters a
 * single frame into a dense buffer; another turns the lists of several frames into four parallel
 * columns ordered by pixel, then frame, then band, from which dense series are read back. A
 * further call looks up points straight in one frame's sorted list. Position p stands for pixel p
 * / C and band p % C, and a place without an outlier reads as 0.
 */
#include "klvr/codec/residual_index.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <vector>

using namespace klvr::codec;

namespace {

struct Index {
    std::vector<int64_t> pixel;
    std::vector<int32_t> frame;
    std::vector<int16_t> band;
    std::vector<float> value;
};

Index build(const std::vector<std::vector<int64_t>>& pos, const std::vector<std::vector<float>>& val,
            int64_t C) {
    std::vector<std::span<const int64_t>> ps(pos.begin(), pos.end());
    std::vector<std::span<const float>> vs(val.begin(), val.end());
    size_t m = 0;
    // The index is written through bare pointers, so the columns must already have room for one
    // entry per position over the frames together.
    for (const auto& p : pos) m += p.size();
    Index ix{std::vector<int64_t>(m), std::vector<int32_t>(m), std::vector<int16_t>(m),
             std::vector<float>(m)};
    build_pixel_index(ps, vs, C, {ix.pixel.data(), ix.frame.data(), ix.band.data(), ix.value.data()});
    return ix;
}

std::vector<float> series(const Index& ix, int64_t pixel, int64_t T, int64_t C) {
    // -1 occurs in no expected series, so a slot that pixel_series leaves unwritten shows up;
    // absent entries must be written as 0.
    std::vector<float> out(T * C, -1.0f);
    pixel_series(ix.pixel, ix.frame, ix.band, ix.value, pixel, T, C, out.data());
    return out;
}

}  // namespace

TEST(ResidualIndex, ScatterIntoAZeroFrame) {
    // Starts at 5 to prove that scatter_frame clears the frame itself and does not rely on a
    // zeroed buffer.
    std::vector<float> frame(12, 5.0f);
    const std::vector<int64_t> pos = {0, 7, 11};
    const std::vector<float> val = {1.0f, 2.0f, 3.0f};
    scatter_frame(pos, val, frame.data(), frame.size());
    EXPECT_EQ(frame, (std::vector<float>{1, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 3}));
    // 12 is one past the last slot of a 12-element frame, and it sits between two valid positions.
    const std::vector<int64_t> bad = {0, 12, 1};
    EXPECT_THROW(scatter_frame(bad, val, frame.data(), frame.size()), std::out_of_range);
    const std::vector<int64_t> neg = {-1};
    // The value span is cut to length 1 to match, so the negative position is what gets refused
    // and not a length mismatch.
    EXPECT_THROW(scatter_frame(neg, {val.data(), 1}, frame.data(), frame.size()),
                 std::out_of_range);
    EXPECT_THROW(scatter_frame(pos, {val.data(), 2}, frame.data(), frame.size()),
                 std::invalid_argument);
}

TEST(ResidualIndex, SortedByPixelThenFrameThenBand) {
    // W = 3, C = 2: position p is pixel p / 2, band p % 2.
    const std::vector<std::vector<int64_t>> pos = {{1, 6, 7}, {}, {0, 7, 9}};
    const std::vector<std::vector<float>> val = {{1, 2, 3}, {}, {4, 5, 6}};
    const Index ix = build(pos, val, 2);
    // Frame 0 holds 1, 6, 7, which split into (pixel, band) = (0,1), (3,0), (3,1); frame 2 holds
    // 0, 7, 9, giving (0,0), (3,1), (4,1). Pixel 0 lists frame 0 band 1 before frame 2 band 0,
    // since frame outranks band.
    EXPECT_EQ(ix.pixel, (std::vector<int64_t>{0, 0, 3, 3, 3, 4}));
    EXPECT_EQ(ix.frame, (std::vector<int32_t>{0, 2, 0, 0, 2, 2}));
    EXPECT_EQ(ix.band, (std::vector<int16_t>{1, 0, 0, 1, 1, 1}));
    EXPECT_EQ(ix.value, (std::vector<float>{1, 4, 2, 3, 5, 6}));
    // A series is laid out as frame * C + band: pixel 3 has 2 and 3 in frame 0, and its 5 in frame
    // 2, band 1 lands at 2 * 2 + 1 = 5.
    EXPECT_EQ(series(ix, 3, 3, 2), (std::vector<float>{2, 3, 0, 0, 0, 5}));
    EXPECT_EQ(series(ix, 1, 3, 2), std::vector<float>(6, 0.0f));
    EXPECT_EQ(series(ix, 99, 3, 2), std::vector<float>(6, 0.0f));
    // An index built for more frames or bands than the series asks for.
    EXPECT_THROW(series(ix, 3, 2, 2), std::out_of_range);
    // Pixel 0 has an entry in band 1, which does not exist when C is 1.
    EXPECT_THROW(series(ix, 0, 3, 1), std::out_of_range);
    // No outlier anywhere.
    const Index none = build({{}, {}}, {{}, {}}, 4);
    EXPECT_TRUE(none.pixel.empty());
    EXPECT_EQ(series(none, 0, 2, 4), std::vector<float>(8, 0.0f));
}

TEST(ResidualIndex, SeveralPixelSeriesEqualOneAtATime) {
    const std::vector<std::vector<int64_t>> pos = {{1, 6, 7}, {}, {0, 7, 9}};
    const std::vector<std::vector<float>> val = {{1, 2, 3}, {}, {4, 5, 6}};
    const Index ix = build(pos, val, 2);
    // More pixels than one worker takes, in any order and with repeats.
    std::vector<int64_t> ids;
    // 7 leaves 1 modulo 6, so the ids run 0 to 5 over and over, including pixels 1, 2 and 5, which
    // have no entry.
    for (int i = 0; i < 1000; ++i) ids.push_back((i * 7) % 6);
    std::vector<float> out(ids.size() * 6, -1.0f);
    pixel_series_many(ix.pixel, ix.frame, ix.band, ix.value, ids, 3, 2, out.data());
    for (size_t i = 0; i < ids.size(); ++i) {
        const std::vector<float> one(out.begin() + i * 6, out.begin() + (i + 1) * 6);
        EXPECT_EQ(one, series(ix, ids[i], 3, 2)) << i;
    }
    EXPECT_THROW(pixel_series_many(ix.pixel, ix.frame, ix.band, ix.value, ids, 2, 2, out.data()),
                 std::out_of_range);
    const std::vector<float> shorter(2);
    EXPECT_THROW(pixel_series_many(ix.pixel, ix.frame, ix.band, shorter, ids, 3, 2, out.data()),
                 std::invalid_argument);
}

TEST(ResidualIndex, RefusesWhatItsColumnsCannotHold) {
    // Bands are kept as int16_t: C = 32768 has bands up to 32767, which still fits, while 32769
    // would need band 32768.
    EXPECT_THROW(build({{0}}, {{1}}, 32769), std::invalid_argument);
    EXPECT_NO_THROW(build({{0}}, {{1}}, 32768));
    EXPECT_THROW(build({{0}}, {{1}}, 0), std::invalid_argument);
    EXPECT_THROW(build({{-3}}, {{1}}, 2), std::invalid_argument);
    EXPECT_THROW(build({{0, 1}}, {{1}}, 2), std::invalid_argument);
}

TEST(ResidualIndex, PointsGiveTheSameRowsByEitherSearch) {
    // A frame of W = 50, C = 3 with outliers at random positions.
    const int64_t W = 50, C = 3, H = 40;
    std::mt19937 rng(9);
    std::vector<int64_t> pos;
    std::vector<float> val;
    // Walking p upwards leaves pos sorted, which the binary search in dense depends on.
    for (int64_t p = 0; p < H * W * C; ++p) {
        if (rng() % 11 == 0) {
            pos.push_back(p);
            val.push_back(float(p) + 0.5f);
        }
    }
    auto dense = [&](int64_t r, int64_t c, int64_t band) {
        const int64_t target = (r * W + c) * C + band;
        const auto it = std::lower_bound(pos.begin(), pos.end(), target);
        // lower_bound stops at the first position not below the target, so equality must be tested
        // before its value is used.
        return it != pos.end() && *it == target ? val[it - pos.begin()] : 0.0f;
    };
    // Increasing, more points than outliers: the first search; shuffled and repeated: the other.
    std::vector<int64_t> rows, cols;
    for (int64_t r = 0; r < H; ++r) {
        for (int64_t c = 0; c < W; ++c) {
            rows.push_back(r);
            cols.push_back(c);
        }
    }
    std::vector<int64_t> srows = {5, 5, 0, 39, 12}, scols = {7, 7, 0, 49, 3};
    for (const auto& [rr, cc] : {std::pair{rows, cols}, std::pair{srows, scols}}) {
        std::vector<float> out(rr.size() * C, -1.0f);
        residual_points(pos, val, rr, cc, W, C, out.data());
        for (size_t i = 0; i < rr.size(); ++i) {
            for (int64_t b = 0; b < C; ++b) {
                ASSERT_EQ(out[i * C + b], dense(rr[i], cc[i], b)) << i << " " << b;
            }
        }
    }
    std::vector<float> out(3, -1.0f);
    const std::vector<int64_t> one = {0};
    residual_points({}, {}, one, one, W, C, out.data());
    EXPECT_EQ(out, std::vector<float>(3, 0.0f));
    EXPECT_THROW(residual_points(pos, val, rows, one, W, C, out.data()), std::invalid_argument);
}
