/*
 * Checks the two halves of an error scan. scan_window turns a range of a row mask into row numbers
 * and model coordinates; scan_errors takes row numbers with their predictions, brings both sides
 * to physical units and sums the errors per band. With a bound it also splits the values: those
 * beyond it are listed as outliers, the rest are summed again as kept. The targets come from
 * stored rows or, when a ScanGrid carries one, from the source itself. In that case outliers are
 * numbered by source position.
 */
#include "klvr/codec/error_scan.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "klvr/util/half.h"

using namespace klvr::codec;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

TEST(ScanWindow, MarkedRowsWithTheirCellAndFrameTime) {
    // 2 frames of 3 cells with 2 coordinates each
    const bool mask[] = {true, false, true, false, true, true};
    const float cells[] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    const float times[] = {0.0f, 1.0f};
    // The range 1..6 excludes its end, so marked row 0 is left out. A row is frame * 3 + cell: row
    // 4 is frame 1, cell 1, hence coordinates 0.3, 0.4 and time 1.
    const ScanWindow w = scan_window(mask, 1, 6, cells, 2, 3, times, 2);
    EXPECT_EQ(w.rows, (std::vector<int64_t>{2, 4, 5}));
    EXPECT_EQ(w.coords, (std::vector<float>{0.5f, 0.6f, 0.0f, 0.3f, 0.4f, 1.0f, 0.5f, 0.6f, 1.0f}));
    // An empty range is valid and gives no rows, unlike a reversed one or one that ends beyond the
    // 6 rows of the mask.
    EXPECT_TRUE(scan_window(mask, 3, 3, cells, 2, 3, times, 2).rows.empty());
    EXPECT_THROW(scan_window(mask, 0, 7, cells, 2, 3, times, 2), std::invalid_argument);
    EXPECT_THROW(scan_window(mask, 4, 2, cells, 2, 3, times, 2), std::invalid_argument);
}

TEST(ScanWindow, ManyBlocksKeepScanOrder) {
    const uint64_t n = 50000;
    std::vector<uint8_t> flags(n);
    // 7919 is not a multiple of 5, so exactly the rows divisible by 5 are unmarked.
    for (uint64_t r = 0; r < n; ++r) flags[r] = (r * 7919) % 5 != 0;
    // The flags are bytes of 0 or 1 because std::vector<bool> packs its bits and offers no bool
    // pointer.
    const bool* mask = reinterpret_cast<const bool*>(flags.data());
    std::vector<float> cells(n), times(1, 0.5f);
    // Each cell's coordinate is its own number, exact in float32 below 2^24, so a coordinate
    // paired with the wrong row is caught.
    for (uint64_t r = 0; r < n; ++r) cells[r] = static_cast<float>(r);
    const ScanWindow w = scan_window(mask, 3, n, cells.data(), 1, n, times.data(), 1);
    std::vector<int64_t> expected;
    for (uint64_t r = 3; r < n; ++r)
        if (flags[r]) expected.push_back(static_cast<int64_t>(r));
    ASSERT_EQ(w.rows, expected);
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(w.coords[2 * i], static_cast<float>(expected[i]));
        ASSERT_EQ(w.coords[2 * i + 1], 0.5f);
    }
}

TEST(ScanErrors, PhysicalErrorsSumsAndTheResidualSplit) {
    // 4 stored rows of 2 columns (2 bands); rows 0, 2 and 3 scanned
    const std::vector<float> values = {1.0f, 2.0f, 9.0f, 9.0f, 0.5f, 0.25f, 3.0f, 1.0f};
    const int64_t rows[] = {0, 2, 3};
    // Predictions are packed by scan position, not by stored row: the third pair belongs to row 3.
    const std::vector<float> pred = {1.0f, 1.0f, 0.0f, kNaN, 2.0f, 0.0f};
    const float offset[] = {10.0f, -1.0f}, pscale[] = {2.0f, 4.0f}, vscale[] = {2.0f, 4.0f};
    const double thr[] = {1.5, 3.0};
    // Two columns and two bands, so each column is a band of its own. The offset applies to both
    // prediction and value and cancels in the error.
    const ErrorScale s{2, 2, offset, pscale, vscale};
    const WindowErrors e = scan_errors(rows, 3, pred.data(), values.data(), false, 4, s, ResidualBound{thr});
    // band 0 errors: 2*(1-1)=0, 2*0.5=1, 2*(3-2)=2; band 1: 4*(2-1)=4, NaN->0, 4*(1-0)=4
    EXPECT_EQ(e.model.sse, (std::vector<double>{5.0, 32.0}));
    EXPECT_EQ(e.model.sae, (std::vector<double>{3.0, 8.0}));
    EXPECT_EQ(e.model.max, (std::vector<double>{2.0, 4.0}));
    // The NaN prediction adds nothing to the sums and is not counted, so band 1 has 2 values and
    // not 3.
    EXPECT_EQ(e.model.count, (std::vector<double>{3.0, 2.0}));
    EXPECT_EQ(e.kept.sse, (std::vector<double>{1.0, 0.0}));
    EXPECT_EQ(e.kept.max, (std::vector<double>{1.0, 0.0}));
    // The index is stored row * 2 + column: row 0 band 1 is 1, and row 3 gives 6 and 7. Errors of
    // 2 > 1.5 and 4 > 3 go out, which leaves band 1 nothing to keep.
    EXPECT_EQ(e.outlier_index, (std::vector<int64_t>{1, 6, 7}));
    EXPECT_EQ(e.outlier_value, (std::vector<float>{4.0f, 2.0f, 4.0f}));
    // Without thresholds there is no split: the model sums stay the same, and the outlier list and
    // kept sums are empty.
    const WindowErrors plain = scan_errors(rows, 3, pred.data(), values.data(), false, 4, s, ResidualBound{});
    EXPECT_EQ(plain.model.sse, e.model.sse);
    EXPECT_TRUE(plain.outlier_index.empty() && plain.kept.sse.empty());
}

TEST(ScanErrors, HalfValuesReadExactly) {
    const std::vector<uint16_t> half = {klvr::util::float_to_half(0.333f), klvr::util::float_to_half(-2.5f)};
    const int64_t rows[] = {1, 0};
    const float pred[] = {0.0f, 0.0f}, one[] = {1.0f}, zero[] = {0.0f};
    // A zero threshold makes each non-zero error an outlier, so the decoded halves can be read
    // from the result.
    const double thr[] = {0.0};
    const ErrorScale s{1, 1, zero, one, one};
    const WindowErrors e = scan_errors(rows, 2, pred, half.data(), true, 2, s, ResidualBound{thr});
    // 0.333 is not exact in half precision, so the expectation is the decoded half. The order
    // follows the rows as given, 1 before 0.
    EXPECT_EQ(e.outlier_value, (std::vector<float>{-2.5f, klvr::util::half_to_float(half[0])}));
    EXPECT_EQ(e.outlier_index, (std::vector<int64_t>{1, 0}));
}

TEST(ScanErrors, SumsDoNotDependOnTheThreadCount) {
    const size_t n = 100000;
    std::vector<float> values(n), pred(n);
    std::vector<int64_t> rows(n);
    for (size_t i = 0; i < n; ++i) {
        values[i] = std::sin(0.37f * static_cast<float>(i));
        pred[i] = std::cos(0.11f * static_cast<float>(i));
        rows[i] = static_cast<int64_t>(i);
    }
    const float one[] = {1.0f}, zero[] = {0.0f};
    // Sine minus cosine reaches about 2 in size, so a bound of 0.5 leaves values on both sides of
    // the split.
    const double thr[] = {0.5};
    const ErrorScale s{1, 1, zero, one, one};
    WindowErrors single;
    {
        // The limit lasts as long as this object, so the inner block must end before the second
        // scan.
        tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
        single = scan_errors(rows.data(), n, pred.data(), values.data(), false, n, s, ResidualBound{thr});
    }
    const WindowErrors many = scan_errors(rows.data(), n, pred.data(), values.data(), false, n, s, ResidualBound{thr});
    // Exact equality is intended. Floating-point sums depend on the order of adding, so the way
    // the rows are divided and joined must not follow the number of threads.
    EXPECT_EQ(single.model.sse, many.model.sse);
    EXPECT_EQ(single.kept.sae, many.kept.sae);
    EXPECT_EQ(single.outlier_index, many.outlier_index);
}

TEST(ScanErrors, RefusesBadShapes) {
    const float v[] = {1.0f, 2.0f}, one[] = {1.0f, 1.0f}, zero[] = {0.0f, 0.0f};
    const int64_t beyond[] = {1};
    // Only row 0 is stored, so row 1 is out of range. The next call scans no rows and is still
    // refused, as 2 columns cannot be shared among 3 bands.
    EXPECT_THROW(scan_errors(beyond, 1, v, v, false, 1, ErrorScale{2, 2, zero, one, one}, ResidualBound{}),
                 std::out_of_range);
    EXPECT_THROW(scan_errors(beyond, 0, v, v, false, 1, ErrorScale{2, 3, zero, one, one}, ResidualBound{}),
                 std::invalid_argument);
}

TEST(ScanErrors, CompactValuesGiveTheSameErrors) {
    const std::vector<float> values = {1.0f, 2.0f, 9.0f, 9.0f, 0.5f, 0.25f, 3.0f, 1.0f};
    // Only the scanned rows, in scan order: stored row 1 with its two 9s is gone.
    const std::vector<float> compact = {1.0f, 2.0f, 0.5f, 0.25f, 3.0f, 1.0f};
    const int64_t rows[] = {0, 2, 3};
    const std::vector<float> pred = {1.0f, 1.0f, 0.0f, kNaN, 2.0f, 0.0f};
    const float offset[] = {10.0f, -1.0f}, pscale[] = {2.0f, 4.0f}, vscale[] = {2.0f, 4.0f};
    const double thr[] = {1.5, 3.0};
    const ErrorScale s{2, 2, offset, pscale, vscale};
    const WindowErrors full = scan_errors(rows, 3, pred.data(), values.data(), false, 4, s, ResidualBound{thr});
    // The final flag marks the values as compact, and the row count is then 3. The row numbers
    // still name the stored rows, so the outlier indices must not change.
    const WindowErrors part = scan_errors(rows, 3, pred.data(), compact.data(), false, 3, s, ResidualBound{thr}, true);
    EXPECT_EQ(part.model.sse, full.model.sse);
    EXPECT_EQ(part.kept.sae, full.kept.sae);
    EXPECT_EQ(part.outlier_index, full.outlier_index);
    EXPECT_EQ(part.outlier_value, full.outlier_value);
    // Compact values need exactly one row for each scanned row; 4 against 3 is refused.
    EXPECT_THROW(scan_errors(rows, 3, pred.data(), compact.data(), false, 4, s, ResidualBound{thr}, true), std::invalid_argument);
}

TEST(ScanErrors, SourceTargetsAtTheEdgeOfTheBound) {
    // one band, 3 pixels; the stored rows stand for 4.0 only up to their rounding, the source
    // holds it exactly: the prediction 3.7069998 is 0.29300022 off, beyond a bound of 0.293
    const float source[] = {4.0f, 1.0f, 2.0f};
    const float read = 3.7069998f;
    const std::vector<float> pred = {read, 1.25f, 2.0f};
    const int64_t rows[] = {0, 1, 2};
    const float one[] = {1.0f}, zero[] = {0.0f};
    const double thr[] = {0.293};
    const ErrorScale s{1, 1, zero, one, one};
    // One row of 3 pixels in 1 x 1 blocks, then the source and its length. With a source the
    // stored values can be null.
    const ScanGrid grid{1, 3, 1, 1, source, 3};
    const WindowErrors e = scan_errors(rows, 3, pred.data(), nullptr, false, 0, s, ResidualBound{thr}, false, grid);
    EXPECT_EQ(e.outlier_index, (std::vector<int64_t>{0}));
    EXPECT_EQ(e.outlier_read, (std::vector<float>{read}));
    EXPECT_EQ(e.outlier_target, (std::vector<float>{4.0f}));
    // The difference is taken in double. Rounded to float32 first, it could fall on the other side
    // of a bound this close.
    EXPECT_EQ(e.model.max[0], 4.0 - static_cast<double>(read));
    EXPECT_EQ(e.kept.max[0], 0.25);
    EXPECT_EQ(e.model.count[0], 3.0);
    // a relative margin takes its room off the bound: 0.25 is then beyond 0.25 + 1e-9
    const double tight[] = {0.25 + 1e-9};
    // The margin is multiplied by the size of the value, at least 1 for pixel 1, so the room is at
    // least 1e-8. That exceeds the spare 1e-9, and an error of exactly 0.25 goes out. Pixel 2 has
    // no error and stays.
    const WindowErrors m = scan_errors(rows, 3, pred.data(), nullptr, false, 0, s, ResidualBound{tight, 1e-8}, false, grid);
    EXPECT_EQ(m.outlier_index, (std::vector<int64_t>{0, 1}));
}

TEST(ScanErrors, TheBlendRoomIsAtLeastHalfTheThreshold) {
    // values near 300 read back from a blend of 4 chunk models may be 300 * 10 * 2^-24 = 1.8e-4
    // off, beyond a threshold of 1e-4: errors below half of it stay, but a blended read of any
    // of them may land beyond the threshold
    const float ulp = std::nextafter(300.0f, 400.0f) - 300.0f;  // 3.05e-5
    // The errors are 0, 3.05e-5, 6.1e-5 and 1.22e-4.
    const float source[] = {300.0f, 300.0f + ulp, 300.0f + 2 * ulp, 300.0f + 4 * ulp};
    const std::vector<float> pred(4, 300.0f);
    const int64_t rows[] = {0, 1, 2, 3};
    const float one[] = {1.0f}, zero[] = {0.0f};
    const double thr[] = {1e-4};
    const ErrorScale s{1, 1, zero, one, one};
    const ScanGrid grid{1, 4, 1, 1, source, 4};
    const double margin = 10.0 * std::ldexp(1.0, -24);
    const WindowErrors e = scan_errors(rows, 4, pred.data(), nullptr, false, 0, s, ResidualBound{thr, margin}, false, grid);
    // The threshold less the room is 1e-4 - 1.8e-4, below zero, and would turn even exact
    // predictions into outliers. The floor of 5e-5 keeps the first two.
    EXPECT_EQ(e.outlier_index, (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(e.kept.max[0], static_cast<double>(ulp));
    // The two kept values are the ones counted: even an error of 0 plus the room of 1.8e-4 passes
    // 1e-4.
    EXPECT_EQ(e.blend_beyond, 2u);
    // a single model: the threshold itself
    const WindowErrors one_model = scan_errors(rows, 4, pred.data(), nullptr, false, 0, s, ResidualBound{thr}, false, grid);
    EXPECT_EQ(one_model.outlier_index, (std::vector<int64_t>{3}));
    EXPECT_EQ(one_model.blend_beyond, 0u);
}

TEST(ScanErrors, BlockRowsNamePixelsAndSkipThePadding) {
    // a 3 x 3 pixel grid of one band in 2 x 2 blocks: 2 x 2 cells, rows of 4 columns
    std::vector<float> source(9);
    for (int i = 0; i < 9; ++i) source[static_cast<size_t>(i)] = 10.0f * static_cast<float>(i);
    source[4] = std::numeric_limits<float>::quiet_NaN();  // NoData
    const int64_t rows[] = {0, 1, 2, 3};
    const std::vector<float> pred(16, 0.0f);
    const float one[] = {1, 1, 1, 1}, zero[] = {0, 0, 0, 0};
    const double thr[] = {15, 15, 15, 15};
    // Four columns for one band, since a row holds a 2 x 2 block. Row 0 covers pixels 0, 1, 3, 4;
    // row 1 covers 2 and 5 plus two padding positions; row 3 holds only pixel 8.
    const ErrorScale s{4, 1, zero, one, one};
    const ScanGrid grid{3, 3, 2, 2, source.data(), 9};
    const WindowErrors e = scan_errors(rows, 4, pred.data(), nullptr, false, 0, s, ResidualBound{thr}, false, grid);
    // pixels 2, 3, 5, 6, 7, 8 are 20 .. 80 off; 0 and 1 are kept, 4 is NoData, padding has none
    EXPECT_EQ(e.outlier_index, (std::vector<int64_t>{2, 3, 5, 6, 7, 8}));
    EXPECT_EQ(e.outlier_value, (std::vector<float>{20, 30, 50, 60, 70, 80}));
    EXPECT_EQ(e.model.count[0], 8.0);
    // A 3 x 3 grid needs 9 source values, so a length of 8 is refused. The next call has blocks of
    // 1 x 2, which need 2 columns and not 4.
    EXPECT_THROW(scan_errors(rows, 4, pred.data(), nullptr, false, 0, s, ResidualBound{thr}, false,
                             ScanGrid{3, 3, 2, 2, source.data(), 8}),
                 std::out_of_range);
    EXPECT_THROW(scan_errors(rows, 4, pred.data(), nullptr, false, 0, s, ResidualBound{thr}, false,
                             ScanGrid{3, 3, 1, 2, source.data(), 9}),
                 std::invalid_argument);
}

TEST(ScanErrors, LogPredictionsAsTheReaderDecodesThem) {
    const float source[] = {10.0f};
    const float pred[] = {0.5f}, scale[] = {4.0f}, zero[] = {0.0f};
    const double thr[] = {0.0};
    const int64_t rows[] = {0};
    // The last field marks log predictions: expm1 is applied after scaling, and the error is taken
    // in the units of the source.
    const ErrorScale s{1, 1, zero, scale, scale, true};
    const WindowErrors e = scan_errors(rows, 1, pred, nullptr, false, 0, s, ResidualBound{thr}, false,
                                       ScanGrid{1, 1, 1, 1, source, 1});
    // expm1(2) is about 6.389, an error near 3.611. The float overload is used here because the
    // result is compared exactly.
    const float read = std::expm1(0.5f * 4.0f);
    EXPECT_EQ(e.outlier_read, (std::vector<float>{read}));
    EXPECT_EQ(e.outlier_value, (std::vector<float>{static_cast<float>(10.0 - static_cast<double>(read))}));
}

TEST(ScanErrors, CountsValidValuesThatReadBackNonFinitePerBand) {
    const float inf = std::numeric_limits<float>::infinity();
    const float one[] = {1, 1, 1, 1}, zero[] = {0, 0, 0, 0};
    const double thr[] = {0.5, 0.5, 0.5, 0.5};
    // 3 pixels of 2 bands: pixel 1's band 0 is NoData, which stays out of the count
    const float source[] = {1.0f, 2.0f, kNaN, 5.0f, 3.0f, 4.0f};
    // As pixels the predictions are (NaN, inf), (NaN, 1), (2, -inf). Band 0 counts only pixel 0,
    // because pixel 1 has no valid target there; band 1 counts pixels 0 and 2.
    const std::vector<float> pred = {kNaN, inf, kNaN, 1.0f, 2.0f, -inf};
    const int64_t rows[] = {0, 1, 2};
    const WindowErrors e = scan_errors(rows, 3, pred.data(), nullptr, false, 0, ErrorScale{2, 2, zero, one, one},
                                       ResidualBound{thr}, false, ScanGrid{1, 3, 1, 1, source, 6});
    EXPECT_EQ(e.non_finite_reads, (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(e.model.count, (std::vector<double>{1.0, 1.0}));
    // Index is pixel * 2 + band: pixel 1 band 1 is off by 4 and pixel 2 band 0 by 1. Non-finite
    // reads are counted separately and do not enter this list.
    EXPECT_EQ(e.outlier_index, (std::vector<int64_t>{3, 4}));  // the finite errors beyond the bound
    // a log prediction whose expm1 overflows float32, against a stored value
    const float big[] = {100.0f}, stored[] = {0.5f};
    const int64_t row0[] = {0};
    const WindowErrors log = scan_errors(row0, 1, big, stored, false, 1, ErrorScale{1, 1, zero, one, one, true},
                                         ResidualBound{thr});
    EXPECT_EQ(log.non_finite_reads, (std::vector<int64_t>{1}));
    EXPECT_TRUE(log.outlier_index.empty());
    // one pixel in a 2 x 2 block: the three padding positions beyond the edge count none
    const float nans[] = {kNaN, kNaN, kNaN, kNaN}, block[] = {0.25f, 0.5f, 0.5f, 0.5f};
    // This grid has no source, so the targets come from the stored block. The grid is still needed
    // to tell which of the 4 positions are pixels.
    const WindowErrors pad = scan_errors(row0, 1, nans, block, false, 1, ErrorScale{4, 1, zero, one, one},
                                         ResidualBound{}, false, ScanGrid{1, 1, 2, 2});
    EXPECT_EQ(pad.non_finite_reads, (std::vector<int64_t>{1}));
}
