/*
 * Checks sobel_2d, which writes the horizontal and vertical gradients of a plane described by a
 * pointer, an element type and byte strides. Results are held against hand-worked values, against
 * a direct nine-product reference, and against the same pixels stored in another layout.
 * Comparisons are exact, so the order of summation and the point of rounding are part of what is
 * checked. NaN and infinity must spread as the plain sum of products would spread them.
 */
#include "klvr/codec/sobel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <stdexcept>
#include <vector>

#include "klvr/util/half.h"

using namespace klvr::codec;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Strides are in bytes, 8 per double. The plane carries v's pointer and not its elements, so v
// must outlive it.
StridedPlane plane_of(const std::vector<double>& v, int64_t rows, int64_t cols) {
    return {v.data(), PlaneType::Float64, rows, cols, cols * 8, 8};
}

struct Gradients {
    std::vector<double> gx, gy;
};

// The buffers are doubles, so this fits Float64 planes; the narrow types write gradients of their
// own type and call sobel_2d directly.
Gradients run(const StridedPlane& p) {
    Gradients g{std::vector<double>(p.rows * p.cols), std::vector<double>(p.rows * p.cols)};
    sobel_2d(p, g.gx.data(), g.gy.data());
    return g;
}

// The definition, pixel by pixel: clamped window, row-major sum of nine products.
Gradients reference(const std::vector<double>& v, int64_t rows, int64_t cols) {
    const double sx[9] = {-1, 0, 1, -2, 0, 2, -1, 0, 1};
    const double sy[9] = {-1, -2, -1, 0, 0, 0, 1, 2, 1};
    Gradients g{std::vector<double>(rows * cols), std::vector<double>(rows * cols)};
    for (int64_t i = 0; i < rows; ++i) {
        for (int64_t j = 0; j < cols; ++j) {
            double ax = 0, ay = 0;
            for (int k = 0; k < 9; ++k) {
                // k runs through the window row by row: k / 3 - 1 is the row offset and k % 3 - 1
                // the column offset. Clamping repeats the border pixel, so a 1 x 1 plane reads its
                // single pixel nine times.
                const int64_t r = std::clamp<int64_t>(i + k / 3 - 1, 0, rows - 1);
                const int64_t c = std::clamp<int64_t>(j + k % 3 - 1, 0, cols - 1);
                const double w = v[r * cols + c];
                // The first product starts the sum instead of being added to 0. Products with
                // weight 0 are kept, because 0 times NaN or infinity is NaN and must reach the
                // result.
                ax = k ? ax + w * sx[k] : w * sx[k];
                ay = k ? ay + w * sy[k] : w * sy[k];
            }
            g.gx[i * cols + j] = ax;
            g.gy[i * cols + j] = ay;
        }
    }
    return g;
}

void expect_same(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) {
        // NaN is unequal to itself, so it needs its own branch. Other values must match exactly,
        // without a tolerance.
        if (std::isnan(want[k])) {
            EXPECT_TRUE(std::isnan(got[k])) << "element " << k;
        } else {
            EXPECT_EQ(got[k], want[k]) << "element " << k;
        }
    }
}

}  // namespace

struct SmallCase {
    const char* name;
    int64_t rows, cols;
    std::vector<double> img, gx, gy;
};

// googletest finds this by argument lookup and prints the case's name in place of its raw bytes.
void PrintTo(const SmallCase& c, std::ostream* os) { *os << c.name; }

class SobelSmall : public ::testing::TestWithParam<SmallCase> {};

TEST_P(SobelSmall, GivesTheWorkedValues) {
    const SmallCase& c = GetParam();
    const Gradients g = run(plane_of(c.img, c.rows, c.cols));
    expect_same(g.gx, c.gx);
    expect_same(g.gy, c.gy);
}

// In column_ramp the middle pixel sees 0 on its left and 2 on its right, so gx = (2 - 0) * (1 + 2
// + 1) = 8. At the left edge the clamped column repeats 0 and the right one is 1, so gx = 4. The
// names become test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SobelSmall,
    ::testing::Values(
        SmallCase{"constant", 2, 3, {5, 5, 5, 5, 5, 5}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
        SmallCase{"column_ramp",
                  3,
                  3,
                  {0, 1, 2, 0, 1, 2, 0, 1, 2},
                  {4, 8, 4, 4, 8, 4, 4, 8, 4},
                  {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        SmallCase{"row_ramp",
                  3,
                  3,
                  {0, 0, 0, 1, 1, 1, 2, 2, 2},
                  {0, 0, 0, 0, 0, 0, 0, 0, 0},
                  {4, 4, 4, 8, 8, 8, 4, 4, 4}},
        SmallCase{"single_pixel", 1, 1, {7}, {0}, {0}},
        // the centre's weights in sx are 0, and 0 * inf is NaN; sy adds -inf and +inf
        SmallCase{"infinity_under_zero_weight",
                  1,
                  3,
                  {0, kInf, 0},
                  {kInf, kNaN, -kInf},
                  {kNaN, kNaN, kNaN}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Sobel, NaNReachesExactlyItsNeighbours) {
    const int64_t rows = 5, cols = 6;
    std::vector<double> img(rows * cols, 1.0);
    img[2 * cols + 3] = kNaN;
    const Gradients g = run(plane_of(img, rows, cols));
    for (int64_t i = 0; i < rows; ++i) {
        for (int64_t j = 0; j < cols; ++j) {
            // The window reaches one pixel each way, so nine outputs turn NaN. The pixel itself is
            // among them although its weight is 0.
            const bool near = std::abs(i - 2) <= 1 && std::abs(j - 3) <= 1;
            EXPECT_EQ(std::isnan(g.gx[i * cols + j]), near) << i << "," << j;
            EXPECT_EQ(std::isnan(g.gy[i * cols + j]), near) << i << "," << j;
        }
    }
}

TEST(Sobel, ParallelRowsEqualTheDefinitionOnAWideRandomPlane) {
    // Tall enough to be split into many row blocks.
    const int64_t rows = 700, cols = 301;
    // The fixed seed gives the same engine sequence on each run. Spread-out values make a changed
    // order of additions likely to show in the last bits.
    std::mt19937 rng(3);
    std::normal_distribution<double> dist(0.0, 1e3);
    std::vector<double> img(rows * cols);
    for (double& v : img) v = dist(rng);
    const Gradients g = run(plane_of(img, rows, cols));
    const Gradients want = reference(img, rows, cols);
    expect_same(g.gx, want.gx);
    expect_same(g.gy, want.gy);
}

struct StrideCase {
    const char* name;
    bool transposed;   // walk the buffer column-major
    bool reversed;     // negative row stride
    int64_t channels;  // one channel of an interleaved buffer
};

void PrintTo(const StrideCase& c, std::ostream* os) { *os << c.name; }

class SobelStrides : public ::testing::TestWithParam<StrideCase> {};

TEST_P(SobelStrides, AViewGivesWhatItsContiguousCopyGives) {
    const StrideCase& c = GetParam();
    const int64_t rows = 9, cols = 7, ch = c.channels;
    std::vector<double> buf(rows * cols * ch);
    for (size_t k = 0; k < buf.size(); ++k) buf[k] = std::sin(0.37 * static_cast<double>(k)) * 10;
    // The view: element (r, c) of the last channel of a (rows, cols, ch) buffer.
    const char* start = reinterpret_cast<const char*>(buf.data() + (ch - 1));
    int64_t vr = rows, vc = cols, rs = cols * ch * 8, cs = ch * 8;
    // The swap must come before the flip, which works on the view's own rows. With four channels
    // the strides 224 and 32 become 32 and 224 and vr becomes 7; the flip then moves start by 6 *
    // 32 = 192 bytes and sets rs to -32.
    if (c.transposed) {
        std::swap(vr, vc);
        std::swap(rs, cs);
    }
    if (c.reversed) {
        // With a negative stride, row 0 of the view is the last one in memory, so start has to
        // move there first or the walk would leave the buffer.
        start += (vr - 1) * rs;
        rs = -rs;
    }
    // The copy is read through the same start and strides, so it holds what the view shows, packed
    // row by row.
    std::vector<double> copy(vr * vc);
    for (int64_t r = 0; r < vr; ++r) {
        for (int64_t k = 0; k < vc; ++k) {
            copy[r * vc + k] = *reinterpret_cast<const double*>(start + r * rs + k * cs);
        }
    }
    const Gradients g = run({start, PlaneType::Float64, vr, vc, rs, cs});
    const Gradients want = run(plane_of(copy, vr, vc));
    expect_same(g.gx, want.gx);
    expect_same(g.gy, want.gy);
}

INSTANTIATE_TEST_SUITE_P(Cases, SobelStrides,
                         ::testing::Values(StrideCase{"channel_of_three", false, false, 3},
                                           StrideCase{"transposed", true, false, 1},
                                           StrideCase{"flipped_rows", false, true, 2},
                                           StrideCase{"transposed_channel_flipped", true, true, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Sobel, NarrowTypesSumInDoubleAndRoundOnce) {
    // float32: 2^24 + 1 is not a float, but the sums are exact in double before the store.
    const float big = 16777216.0f;  // 2^24
    const std::vector<float> f32 = {big, big, 1.0f, big, big, 1.0f};
    std::vector<float> gx(6), gy(6);
    sobel_2d({f32.data(), PlaneType::Float32, 2, 3, 12, 4}, gx.data(), gy.data());
    // centre column: 4 * (1 - 2^24), exact in double, then rounded to float once
    EXPECT_EQ(gx[1], static_cast<float>(4.0 * (1.0 - 16777216.0)));

    // float16: the sum 4 * (1000.3 - 0.3) is formed in double and rounded to binary16 once.
    const std::vector<uint16_t> f16 = {klvr::util::float_to_half(0.3f),
                                       klvr::util::float_to_half(1000.3f)};
    std::vector<uint16_t> hx(2), hy(2);
    sobel_2d({f16.data(), PlaneType::Float16, 1, 2, 4, 2}, hx.data(), hy.data());
    // 0.3 and 1000.3 have no exact binary16 form, so the expected sum is built from the values
    // actually stored.
    const double lo = klvr::util::half_to_float(f16[0]), hi = klvr::util::half_to_float(f16[1]);
    EXPECT_EQ(hx[0], klvr::util::double_to_half(4.0 * hi - 4.0 * lo));
    // Clamping gives pixel 0 the columns 0, 0, 1 and pixel 1 the columns 0, 1, 1; the outer
    // columns are the same, hence equal gradients.
    EXPECT_EQ(hx[1], hx[0]);
    // With one row, the rows above and below are copies of it and cancel. The comparison is on
    // bits, so this asks for +0.
    EXPECT_EQ(hy[0], 0);
}

TEST(Sobel, RefusesEmptyAxesAndMissingBuffers) {
    const std::vector<double> img(4, 1.0);
    std::vector<double> out(4);
    // Each call breaks one thing: no rows, then no columns, then no input pointer.
    EXPECT_THROW(sobel_2d({img.data(), PlaneType::Float64, 0, 4, 32, 8}, out.data(), out.data()),
                 std::invalid_argument);
    EXPECT_THROW(sobel_2d({img.data(), PlaneType::Float64, 4, 0, 0, 8}, out.data(), out.data()),
                 std::invalid_argument);
    EXPECT_THROW(sobel_2d({nullptr, PlaneType::Float64, 2, 2, 16, 8}, out.data(), out.data()),
                 std::invalid_argument);
}

TEST(Sobel, UnalignedPlaneGivesWhatItsAlignedCopyGives) {
    const int64_t rows = 5, cols = 19;
    std::vector<double> img(rows * cols);
    for (size_t k = 0; k < img.size(); ++k) img[k] = std::cos(0.7 * static_cast<double>(k));
    // One spare byte lets the doubles begin at offset 1, off their 8-byte alignment. They go in by
    // memcpy because a double must not be accessed through such an address.
    std::vector<char> raw(img.size() * 8 + 1);
    std::memcpy(raw.data() + 1, img.data(), img.size() * 8);
    const Gradients g = run({raw.data() + 1, PlaneType::Float64, rows, cols, cols * 8, 8});
    const Gradients want = run(plane_of(img, rows, cols));
    expect_same(g.gx, want.gx);
    expect_same(g.gy, want.gy);
}
