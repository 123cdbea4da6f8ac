// The rules shared by construction and setup: the coefficient
// table, the raw block coefficient, snapping, coefficient lookup, the
// Froude-number rule, the speed-reduction rule and the knots conversion.

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expect_bits.hpp"
#include "model/hull_rules.hpp"
#include "model/stop.hpp"

namespace hullvex::test {
namespace {

using model::BlockCoefficientRow;
using model::SpeedReductionRow;

// ---------------------------------------------------------------- the table

// The published table, laden then ballast, in lookup order.
constexpr BlockCoefficientRow kPublishedTable[] = {
    {0.55, {1.7, -1.4, -7.4}, {1.7, -1.4, -7.4}},
    {0.6, {2.2, -2.5, -9.7}, {2.2, -2.5, -9.7}},
    {0.65, {2.6, -3.7, -11.6}, {2.6, -3.7, -11.6}},
    {0.7, {3.1, -5.3, -12.4}, {3.1, -5.3, -12.4}},
    {0.75, {2.4, -10.6, -9.5}, {2.6, -12.5, -12.0}},
    {0.8, {2.6, -13.1, -15.1}, {3.0, -16.3, -18.0}},
    {0.85, {3.1, -18.7, -25.0}, {3.4, -20.9, -28.0}},
};

void expect_row(const SpeedReductionRow& actual, const SpeedReductionRow& expected) {
    EXPECT_SAME_BITS(actual.a, expected.a);
    EXPECT_SAME_BITS(actual.b, expected.b);
    EXPECT_SAME_BITS(actual.c, expected.c);
}

TEST(CoefficientTable, MatchesThePublishedTableInOrder) {
    ASSERT_EQ(model::kCoefficientTable.size(), std::size(kPublishedTable));
    for (std::size_t i = 0; i < std::size(kPublishedTable); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_SAME_BITS(model::kCoefficientTable[i].cb, kPublishedTable[i].cb);
        expect_row(model::kCoefficientTable[i].laden, kPublishedTable[i].laden);
        expect_row(model::kCoefficientTable[i].ballast, kPublishedTable[i].ballast);
    }
}

TEST(CoefficientTable, StandardGravity) { EXPECT_SAME_BITS(model::kStandardGravity, 9.80665); }

TEST(CoefficientRow, EveryTableRowLadenAndBallast) {
    for (const auto& row : kPublishedTable) {
        SCOPED_TRACE("cb " + describe(row.cb));
        expect_row(model::coefficient_row(row.cb, true), row.laden);
        expect_row(model::coefficient_row(row.cb, false), row.ballast);
    }
}

TEST(CoefficientRow, ValueInNoRowStops) {
    // Exact equality only: neighbours of a table value, values between rows,
    // the 0.0 that snapping gives for NaN, NaN itself and the infinities.
    const double not_in_table[] = {0.62,  0.6000000000000001, 0.5999999999999999, 0.0, -0.0,
                                   0.5,   0.9,                1.0,                kNaN, kInf,
                                   -kInf};
    for (double cb : not_in_table) {
        SCOPED_TRACE("cb " + describe(cb));
        EXPECT_STOP(model::coefficient_row(cb, true), "无效的方形系数");
        EXPECT_STOP(model::coefficient_row(cb, false), "无效的方形系数");
    }
}

TEST(StopMessages, ExactTexts) {
    EXPECT_STREQ(model::kParticularNotPositive, "参数必须大于0");
    EXPECT_STREQ(model::kInvalidBlockCoefficient, "无效的方形系数");
    EXPECT_STREQ(model::kBeaufortOutOfRange, "蒲福风级必须在 0~12");
}

// ---------------------------------------------------- raw block coefficient

struct RawCase {
    const char* name;
    double displacement, length, breadth, draught;
    double raw;
};

class RawBlockCoefficient : public ::testing::TestWithParam<RawCase> {};

TEST_P(RawBlockCoefficient, Value) {
    const RawCase& c = GetParam();
    EXPECT_SAME_BITS(model::raw_block_coefficient(c.displacement, c.length, c.breadth, c.draught),
                     c.raw);
}

const RawCase kRawCases[] = {
    {"Example60000", 60000, 200, 32, 12, 0.78125},
    {"Example50000", 50000, 200, 32, 12, 0.6510416666666666},
    // (L x B) x T, then D / that: L x (B x T) gives ...531 and ((D/L)/B)/T
    // gives ...53.
    {"GroupingMatters", 79540.6, 261.55, 27.74, 12.6, 0.8700758940890528},
    {"InfiniteLengthGivesZero", 1000, kInf, 10, 10, 0.0},
    {"ProductOverflowGivesZero", 1000, 1e200, 1e200, 10, 0.0},
    {"ProductUnderflowGivesInfinity", 1, 1e-200, 1e-200, 1e-200, kInf},
    {"QuotientOverflowGivesInfinity", 1e300, 1e-10, 1e-10, 1e-10, kInf},
    {"InfiniteDisplacement", kInf, 1, 1, 1, kInf},
    {"NaNLength", 1, kNaN, 1, 1, kNaN},
};

INSTANTIATE_TEST_SUITE_P(Cases, RawBlockCoefficient, ::testing::ValuesIn(kRawCases),
                         CaseName());

// ------------------------------------------------------------------ snapping

struct SnapCase {
    const char* name;
    double raw;
    double cb;
};

class SnapBlockCoefficient : public ::testing::TestWithParam<SnapCase> {};

TEST_P(SnapBlockCoefficient, Value) {
    const SnapCase& c = GetParam();
    EXPECT_SAME_BITS(model::snap_block_coefficient(c.raw), c.cb);
}

const SnapCase kSnapCases[] = {
    // Each table value snaps to itself.
    {"Exact055", 0.55, 0.55},
    {"Exact060", 0.6, 0.6},
    {"Exact065", 0.65, 0.65},
    {"Exact070", 0.7, 0.7},
    {"Exact075", 0.75, 0.75},
    {"Exact080", 0.8, 0.8},
    {"Exact085", 0.85, 0.85},
    // Single nearest candidate.
    {"Nearest078125", 0.78125, 0.8},
    {"Nearest0651", 0.6510416666666666, 0.65},
    // Midpoints: both neighbours are candidates, even hundredths win.
    {"Midpoint0575", 0.575, 0.6},
    {"Midpoint0625", 0.625, 0.6},
    {"Midpoint0675", 0.675, 0.7},
    {"Midpoint0725", 0.725, 0.7},
    {"Midpoint0775", 0.775, 0.8},
    {"Midpoint0825", 0.825, 0.8},
    // The 1e-9 band: nearer to 0.55 by 8e-10, still both candidates.
    {"ToleranceBandInside", 0.5749999996, 0.6},
    {"ToleranceBandOutside", 0.574999999, 0.55},
    // Outside the table.
    {"Below", 0.3, 0.55},
    {"Zero", 0.0, 0.55},
    {"NegativeZero", -0.0, 0.55},
    {"Negative", -1.0, 0.55},
    {"Above", 2.5, 0.85},
    // Collapsed distances for huge raw values: up to 2^50 one candidate,
    // beyond it several (noted per case), from 2^53 on all seven and 0.6.
    {"TwoPow50", 1125899906842624.0, 0.85},
    {"OneAndAHalfTwoPow50", 1688849860263936.0, 0.7},  // 0.65 ... 0.85
    {"TwoPow51", 2251799813685248.0, 0.7},             // 0.65 ... 0.85
    {"TwoPow52", 4503599627370496.0, 0.8},             // 0.75, 0.8, 0.85
    {"TwoPow53", 9007199254740992.0, 0.6},             // all seven
    {"OneE20", 1e20, 0.6},                             // all seven
    // No candidate at all: snapped value +0.0.
    {"NaN", kNaN, 0.0},
    {"PlusInfinity", kInf, 0.0},
    {"MinusInfinity", -kInf, 0.0},
};

INSTANTIATE_TEST_SUITE_P(Cases, SnapBlockCoefficient, ::testing::ValuesIn(kSnapCases),
                         CaseName());

// NaN must give exactly +0.0, not a NaN and not -0.0.
TEST(SnapBlockCoefficientBits, NaNGivesPositiveZero) {
    const double cb = model::snap_block_coefficient(kNaN);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(cb), 0u) << describe(cb);
}

// ---------------------------------------------------------- Froude number

struct FroudeCase {
    const char* name;
    double speed_ms, length;
    double fr;
};

class FroudeNumber : public ::testing::TestWithParam<FroudeCase> {};

TEST_P(FroudeNumber, Value) {
    const FroudeCase& c = GetParam();
    EXPECT_SAME_BITS(model::froude_number(c.speed_ms, c.length), c.fr);
}

// 9.80665 x this length is exactly 4.0, so sqrt is exactly 2.
constexpr double kLengthRootTwo = 0.4078864851911713;

const FroudeCase kFroudeCases[] = {
    {"Default200", 5.144444444444445, 200, 0.116},  // 116.16...
    {"Default100", 5.144444444444445, 100, 0.164},  // 164.27...
    {"Default10ClampHigh", 5.144444444444445, 10, 0.35},   // 519.49...
    {"Default2000ClampLow", 5.144444444444445, 2000, 0.05},  // 36.73...
    {"Knots14", 7.202222222222222, 200, 0.163},
    {"Knots25", 12.86111111111111, 200, 0.29},
    // 0.233 / 2 x 1000 is exactly 116.5: halves go away from zero (0.117),
    // not to even (0.116); just below the half goes down.
    {"HalfAwayFromZero", 0.233, kLengthRootTwo, 0.117},
    {"JustBelowHalf", 0.23299999999999998, kLengthRootTwo, 0.116},
    {"ZeroSpeed", 0.0, 200, 0.05},
    {"NegativeZeroSpeed", -0.0, 200, 0.05},
    {"NegativeSpeed", -1.5433333333333332, 200, 0.05},
    {"InfiniteSpeed", kInf, 200, 0.35},
    {"MinusInfiniteSpeed", -kInf, 200, 0.05},
    {"InfiniteLength", 5.144444444444445, kInf, 0.05},
    {"NaNSpeed", kNaN, 200, kNaN},
    {"NaNLength", 5.144444444444445, kNaN, kNaN},
};

INSTANTIATE_TEST_SUITE_P(Cases, FroudeNumber, ::testing::ValuesIn(kFroudeCases),
                         CaseName());

// -------------------------------------------------------- speed reduction

struct ReductionCase {
    const char* name;
    SpeedReductionRow row;
    double fr;
    double af;
};

class SpeedReduction : public ::testing::TestWithParam<ReductionCase> {};

TEST_P(SpeedReduction, Value) {
    const ReductionCase& c = GetParam();
    EXPECT_SAME_BITS(model::speed_reduction(c.row, c.fr), c.af);
}

// Several of these differ in the last bit under a + (b fr + fr fr c) or
// (a + b fr) + fr (fr c): 0.3035 (...0001 both), 0.13675000000000037,
// 2.0147104, 0.06350810000000007, 2.14.
const ReductionCase kReductionCases[] = {
    {"Cb080Laden116", {2.6, -13.1, -15.1}, 0.116, 0.8772144},
    {"Cb060Laden116", {2.2, -2.5, -9.7}, 0.116, 1.7794768},
    {"Cb065Laden116", {2.6, -3.7, -11.6}, 0.116, 2.0147104},
    {"Cb070Laden116", {3.1, -5.3, -12.4}, 0.116, 2.3183456},
    {"Cb055Laden035", {1.7, -1.4, -7.4}, 0.35, 0.3035},
    {"Cb055Laden005", {1.7, -1.4, -7.4}, 0.05, 1.6115},
    {"Cb055Laden164", {1.7, -1.4, -7.4}, 0.164, 1.2713695999999999},
    {"Cb060Laden035", {2.2, -2.5, -9.7}, 0.35, 0.13675000000000037},
    {"Cb080Laden163", {2.6, -13.1, -15.1}, 0.163, 0.06350810000000007},
    {"Cb080Ballast163", {3.0, -16.3, -18.0}, 0.163, -0.13514200000000032},
    {"Cb080Laden029", {2.6, -13.1, -15.1}, 0.29, -2.4689099999999993},
    {"Cb080Ballast005", {3.0, -16.3, -18.0}, 0.05, 2.14},
    {"Cb085Laden035", {3.1, -18.7, -25.0}, 0.35, -6.5074999999999985},
    {"NaNFroude", {2.6, -13.1, -15.1}, kNaN, kNaN},
};

INSTANTIATE_TEST_SUITE_P(Cases, SpeedReduction, ::testing::ValuesIn(kReductionCases),
                         CaseName());

// -------------------------------------------------------- knots to m/s

struct KnotsCase {
    const char* name;
    double knots;
    double metres_per_second;
};

class KnotsToMetresPerSecond : public ::testing::TestWithParam<KnotsCase> {};

TEST_P(KnotsToMetresPerSecond, Value) {
    const KnotsCase& c = GetParam();
    EXPECT_SAME_BITS(model::knots_to_metres_per_second(c.knots), c.metres_per_second);
}

const KnotsCase kKnotsCases[] = {
    {"Ten", 10, 5.144444444444445},
    {"Fourteen", 14, 7.202222222222222},
    {"TwentyFive", 25, 12.86111111111111},
    // Multiplication first: 0.7 x (1852 / 3600) would be 0.3601111111111111.
    {"MultiplyFirst", 0.7, 0.36011111111111105},
    {"MinusThree", -3, -1.5433333333333332},
    {"Zero", 0.0, 0.0},
    {"NegativeZero", -0.0, -0.0},
    {"Million", 1e6, 514444.44444444444},
    {"Infinity", kInf, kInf},
    {"MinusInfinity", -kInf, -kInf},
    {"NaN", kNaN, kNaN},
};

INSTANTIATE_TEST_SUITE_P(Cases, KnotsToMetresPerSecond, ::testing::ValuesIn(kKnotsCases),
                         CaseName());

TEST(KnotsToMetresPerSecondDefault, MatchesConstant) {
    EXPECT_SAME_BITS(model::knots_to_metres_per_second(model::kDefaultSpeedKts),
                     model::kDefaultSpeedMs);
    EXPECT_SAME_BITS(model::kDefaultSpeedKts, 10.0);
    EXPECT_SAME_BITS(model::kDefaultSpeedMs, 5.144444444444445);
}

}  // namespace
}  // namespace hullvex::test
