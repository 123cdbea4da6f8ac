// Weather speed-change computation: every intermediate
// quantity of the worked examples, the whole c_beta table, h_eff, c_wave,
// the Beaufort check, and records that compute does not check.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expect_bits.hpp"
#include "model/stop.hpp"
#include "model/vessel.hpp"
#include "model/weather.hpp"

namespace hullvex::test {
namespace {

using model::VesselRecord;

// The two ends of the integer range feed the Beaufort tests below, so the check is tried at the
// extremes as well as right beside 0 and 12.
constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();

// NavCalc(50000, 200, 32, 12): cb 0.65, 10 knots; ballast as setup(10, false)
// leaves it (af is the same, the rows for 0.65 being equal).
VesselRecord worked_vessel(bool laden) {
    // construct alone already yields the laden vessel at 10 knots, which is why setup is called
    // just for ballast. The cb of 0.65 comes from 50000 / (200 x 32 x 12) = 0.651.
    VesselRecord record = model::construct(50000, 200, 32, 12);
    if (!laden) model::setup(record, 10, false);
    return record;
}

// Pins the record that the worked examples start from. If this fails, look at construct and setup
// first, because the wind figures further down depend on af, speed_ms and displacement.
TEST(WorkedVessel, Preconditions) {
    for (bool laden : {true, false}) {
        SCOPED_TRACE(laden ? "laden" : "ballast");
        const VesselRecord r = worked_vessel(laden);
        EXPECT_SAME_BITS(r.displacement, 50000.0);
        EXPECT_SAME_BITS(r.cb, 0.65);
        EXPECT_SAME_BITS(r.speed_ms, 5.144444444444445);
        EXPECT_SAME_BITS(r.fr, 0.116);
        EXPECT_SAME_BITS(r.af, 2.0147104);
        EXPECT_EQ(r.laden, laden);
    }
}

// The worked examples assume this value of the platform pow; if it
// differs, the bit-exact rows below cannot be expected to hold either.
TEST(WorkedVessel, PlatformPow) {
    volatile double displacement = 50000.0;  // keep the compiler from folding it
    EXPECT_SAME_BITS(std::pow(displacement, 0.6666666666666666), 1357.2088082974528);
    // Ties the literal exponent used above to the quotient 2.0 / 3.0, so both spellings give pow
    // the same argument.
    EXPECT_SAME_BITS(2.0 / 3.0, 0.6666666666666666);
}

// ------------------------------------------------------- worked examples

struct WorkedRow {
    const char* name;
    double wind_beta;
    std::int32_t wind_scale;
    double wave_height, wave_beta;
    bool laden;
    double c_beta, bn_eff;
    // Rounded reference, so it is compared with a tolerance. Bn6Laden lists -6.887676 where the
    // full value is -6.887675584611042, about 0.0000004 away and inside half a millionth.
    double dv_wind;  // six decimals only
    double h_eff, c_wave, dv_wave;
    // The weighted sum before the soft limit and the final rounding; blend_estimates does not
    // expose it, so the test works it out itself.
    double dv_mix;  // six decimals only
    double result;
};

class WorkedExample : public ::testing::TestWithParam<WorkedRow> {};

// Runs the chain step by step, feeding each computed value, not the rounded one from the row, into
// the next step. The first check that fails therefore shows which stage moved, and the final one
// ties the chain to compute.
TEST_P(WorkedExample, IntermediatesAndResult) {
    const WorkedRow& w = GetParam();
    const VesselRecord record = worked_vessel(w.laden);

    // The direction coefficient takes the raw Beaufort number, while the form coefficient below
    // takes bn_eff. At BN 12 that means 12 here and 6.6 there; swapping them would change both
    // results.
    const double c_beta = model::wind_direction_coefficient(w.wind_beta, w.wind_scale);
    EXPECT_SAME_BITS(c_beta, w.c_beta);
    const double bn_eff = model::effective_beaufort(w.wind_scale);
    EXPECT_SAME_BITS(bn_eff, w.bn_eff);
    // c_form has no column of its own in the row; an error in it shows up in dv_wind, which is
    // proportional to it.
    const double c_form = model::form_coefficient(bn_eff, record.displacement, record.laden);
    const double dv_wind = model::wind_estimate(c_beta, record.af, c_form, record.speed_ms);
    EXPECT_WITHIN_HALF_MICRO(dv_wind, w.dv_wind);

    const double h_eff = model::effective_wave_height(w.wave_height);
    EXPECT_SAME_BITS(h_eff, w.h_eff);
    // The wave direction is judged with the effective height, so h_eff has to be computed first.
    const double c_wave = model::wave_direction_coefficient(w.wave_beta, h_eff);
    EXPECT_SAME_BITS(c_wave, w.c_wave);
    const double dv_wave = model::wave_estimate(h_eff, c_wave);
    EXPECT_SAME_BITS(dv_wave, w.dv_wave);

    // Weights are 0.7 for waves and 0.3 for wind. For Bn6Laden: -0.3144 x 0.7 = -0.22008 and
    // -6.887676 x 0.3 = -2.066303, together -2.286383.
    const double dv_mix = (dv_wave * 0.7) + (dv_wind * 0.3);
    EXPECT_WITHIN_HALF_MICRO(dv_mix, w.dv_mix);
    // Adds the soft limit and the rounding to two decimals to the sum above: the part of the
    // magnitude beyond 2 counts a tenth, so -2.286383 becomes -2.028638 and then -2.03.
    EXPECT_SAME_BITS(model::blend_estimates(dv_wave, dv_wind), w.result);

    // compute must give the same bits as the separate steps, so a change in its order of
    // operations or in an intermediate rounding shows up here.
    EXPECT_SAME_BITS(model::compute(record, w.wind_beta, w.wind_scale, w.wave_height, w.wave_beta),
                     w.result);
}

// One-letter names keep the loading column of the table narrow.
constexpr bool L = true;   // laden
constexpr bool B = false;  // ballast

const WorkedRow kWorkedRows[] = {
    // name, wind_beta, BN, H, wave_beta, loading,
    //   c_beta, bn_eff, dv_wind, h_eff, c_wave, dv_wave, dv_mix, result
    {"CalmHeadSea", 0, 0, 0, 0, L, 1, 0, 0, 0.2, -0.7, -0.0278, -0.019460, -0.02},
    {"Bn6Laden", 0, 6, 2, 0, L, 1, 6, -6.887676, 1.4, -0.7, -0.3144, -2.286383, -2.03},
    {"Bn6Ballast", 0, 6, 2, 0, B, 1, 6, -7.129441, 1.4, -0.7, -0.3144, -2.358912, -2.04},
    {"Bn12Head", 0, 12, 2, 0, L, 1, 6.6, -12.339337, 1.4, -0.7, -0.3144, -3.921881, -2.19},
    {"Bow45", 45, 5, 2.5, 45, L, 0.835, 5, -2.024531, 1.75, -0.6, -0.3743, -0.869369, -0.87},
    {"Beam90", 90, 7, 4, 100, L, 0.42, 6.1, -3.196379, 4, -0.3, -0.7032, -1.451154, -1.45},
    {"Quarter120", 120, 8, 5, 135, L, 0.33, 6.2, -2.772136, 5, -0.5, -1.72, -2.035641, -2.0},
    {"Astern170", 170, 3, 1, 170, L, 0, 3, 0, 0.7, 0.7, 0.1222, 0.085540, 0.09},
    {"Astern180", 180, 12, 10, 180, L, 0, 6.6, 0, 6.4, -0.6, -3.1903, -2.233210, -2.02},
    {"HighSea40", 0, 12, 40, 0, L, 1, 6.6, -12.339337, 9, -0.7, -6.9048, -8.535161, -2.65},
    {"Borders30And120", 30, 12, 3, 120, L, 1, 6.6, -12.339337, 3, -0.3, -0.4356, -4.006721,
     -2.2},
    {"JustAbove30", 30.000000000000004, 4, 2.9, 150, L, 0.85, 4, -0.725335, 2.03, 0.6, 0.469,
     0.110699, 0.11},
    {"NotFolded200", 200, 9, 7, 200, L, 0.185, 6.3, -1.713608, 6.1, -0.7, -3.4169, -2.905912,
     -2.09},
    {"Ballast100", 100, 10, 6, 60, B, 0, 6.4, 0, 6, -0.6, -2.844, -1.990800, -1.99},
    {"NaNInputs", kNaN, 6, kNaN, kNaN, L, 0.14, 6, -0.964275, 0.2, -0.7, -0.0278, -0.308742,
     -0.31},
    {"NegativeAnglesInfiniteSea", -10, 10, kInf, -10, L, 1, 6.4, -10.202815, 9, -0.7, -6.9048,
     -7.894204, -2.59},
    {"NegativeZeroResult", 0, 1, 0.4, 170, L, 1, 1, -0.100790, 0.27999999999999997, 0.7,
     0.0405, -0.001887, -0.0},
};

INSTANTIATE_TEST_SUITE_P(Cases, WorkedExample, ::testing::ValuesIn(kWorkedRows),
                         CaseName());

// 0.0405 x 0.7 - 0.100790 x 0.3 = -0.001887, which rounds to zero but keeps its minus sign. The
// equality check cannot see this, because -0.0 == 0.0, hence the separate signbit check.
TEST(WorkedExampleSign, LastRowIsNegativeZero) {
    const double result = model::compute(worked_vessel(true), 0, 1, 0.4, 170);
    EXPECT_EQ(result, 0.0);
    EXPECT_TRUE(std::signbit(result)) << describe(result);
}

// With c_beta 0 the wind estimate is -0.0, and adding it to the wave gain of 0.08554 must leave
// the result positive, here 0.09.
TEST(WorkedExampleSign, FirstRowsAreNotNegativeZero) {
    const double gain = model::compute(worked_vessel(true), 170, 3, 1, 170);
    EXPECT_FALSE(std::signbit(gain)) << describe(gain);
}

// compute keeps nothing and changes nothing.
TEST(ComputeIsPure, SameBitsEveryTimeAndRecordUnchanged) {
    // An untouched copy is kept so that the record can be compared field by field after the calls.
    const VesselRecord before = worked_vessel(true);
    VesselRecord record = before;
    const double first = model::compute(record, 45, 5, 2.5, 45);
    for (int i = 0; i < 3; ++i) EXPECT_SAME_BITS(model::compute(record, 45, 5, 2.5, 45), first);
    expect_record(record, before);
}

// A setup between two calls changes the wind estimate.
TEST(ComputeReadsRecord, SetupBetweenCallsChangesResult) {
    VesselRecord record = worked_vessel(true);
    EXPECT_SAME_BITS(model::compute(record, 0, 6, 2, 0), -2.03);
    model::setup(record, 10, false);
    EXPECT_SAME_BITS(model::compute(record, 0, 6, 2, 0), -2.04);
    // Going back to laden must bring back the first result exactly. That shows the difference came
    // from the record and that compute remembers nothing from the ballast call.
    model::setup(record, 10, true);
    EXPECT_SAME_BITS(model::compute(record, 0, 6, 2, 0), -2.03);
}

// ------------------------------------------------------------- c_beta

struct CBetaRow {
    std::int32_t bn;
    double sector[4];  // <= 30, <= 60, <= 150, above 150 or NaN
};

// From the second sector on, the listed values fit a parabola cut off at zero: 0.85 - 0.015 x (BN
// - 4)^2, then 0.45 - 0.03 x (BN - 6)^2, then 0.2 - 0.015 x (BN - 8)^2. For BN 3 in the third
// sector that is 0.45 - 0.27 = 0.18; for BN 2 it is 0.45 - 0.48, below zero, so 0.
const CBetaRow kCBetaTable[] = {
    {0, {1, 0.61, 0, 0}},        {1, {1, 0.715, 0, 0}},       {2, {1, 0.79, 0, 0}},
    {3, {1, 0.835, 0.18, 0}},    {4, {1, 0.85, 0.33, 0}},     {5, {1, 0.835, 0.42, 0.065}},
    {6, {1, 0.79, 0.45, 0.14}},  {7, {1, 0.715, 0.42, 0.185}}, {8, {1, 0.61, 0.33, 0.2}},
    {9, {1, 0.475, 0.18, 0.185}}, {10, {1, 0.31, 0, 0.14}},   {11, {1, 0.115, 0, 0.065}},
    {12, {1, 0, 0, 0}},
};

// Angles of each sector: borders belong to the lower sector; angles are not
// folded; NaN takes the last sector.
const double kSectorAngles[4][5] = {
    {-kInf, -10, 0, 15, 30},
    {30.000000000000004, 45, 59.99999999999999, 60, 60},
    {60.00000000000001, 90, 120, 149.99999999999997, 150},
    {150.00000000000003, 180, 200, kInf, kNaN},
};

struct CBetaCase {
    std::string name;
    std::int32_t bn;
    double wind_beta;
    double c_beta;
};

// Expands the table into one case per Beaufort number, sector and angle: 13 x 4 x 5 = 260. Each
// gets its own test name, so a failure points to one cell.
std::vector<CBetaCase> c_beta_cases() {
    // The order must match both the columns of CBetaRow::sector and the rows of kSectorAngles,
    // since one index walks all three.
    static const char* const kSectorName[4] = {"UpTo30", "UpTo60", "UpTo150", "Above150"};
    std::vector<CBetaCase> cases;
    for (const CBetaRow& row : kCBetaTable) {
        for (int sector = 0; sector < 4; ++sector) {
            for (int i = 0; i < 5; ++i) {
                // The trailing angle index keeps names unique, which googletest requires. The
                // second sector lists 60 twice, and the index tells those two cases apart.
                cases.push_back({"Bn" + std::to_string(row.bn) + "_" + kSectorName[sector] + "_" +
                                     std::to_string(i),
                                 row.bn, kSectorAngles[sector][i], row.sector[sector]});
            }
        }
    }
    return cases;
}

class WindDirectionCoefficient : public ::testing::TestWithParam<CBetaCase> {};

TEST_P(WindDirectionCoefficient, Table) {
    const CBetaCase& c = GetParam();
    SCOPED_TRACE("wind_beta " + describe(c.wind_beta));
    EXPECT_SAME_BITS(model::wind_direction_coefficient(c.wind_beta, c.bn), c.c_beta);
}

// ValuesIn copies the container, so passing the temporary vector is fine.
INSTANTIATE_TEST_SUITE_P(Cases, WindDirectionCoefficient, ::testing::ValuesIn(c_beta_cases()),
                         CaseName());

// ------------------------------------------------------------- bn_eff

TEST(EffectiveBeaufort, AllThirteen) {
    // Up to 6 the number passes unchanged; beyond that each step adds a tenth, so BN 9 gives 6 + 3
    // x 0.1 = 6.3. Bits are compared, so the result must be the double nearest to each decimal
    // shown.
    const double expected[13] = {0, 1, 2, 3, 4, 5, 6, 6.1, 6.2, 6.3, 6.4, 6.5, 6.6};
    for (std::int32_t bn = 0; bn <= 12; ++bn) {
        SCOPED_TRACE("BN " + std::to_string(bn));
        EXPECT_SAME_BITS(model::effective_beaufort(bn), expected[bn]);
    }
}

// ------------------------------------------------------------- c_form

TEST(FormCoefficient, ZeroBeaufortGivesZero) {
    // The loading constant k, 0.5 laden and 0.7 ballast, has to scale with the wind for this to be
    // zero. At BN 6 laden, c_form is 0.5 x 6 + 6^6.5 / (1357.2088 x 2.7) = 3 + 31.18693 =
    // 34.18693, the value used in the Bn6Head row below.
    EXPECT_SAME_BITS(model::form_coefficient(0.0, 50000, true), 0.0);
    EXPECT_SAME_BITS(model::form_coefficient(0.0, 50000, false), 0.0);
}

// pow(1, 6.5) is exactly 1 and pow(50000, 0.6666666666666666) is the
// 1357.2088082974528 the worked examples use, so these are exact: 1 / (1357.2088082974528 x 2.7) + k.
TEST(FormCoefficient, BeaufortOneOnWorkedVessel) {
    EXPECT_SAME_BITS(model::form_coefficient(1.0, 50000, true), 0.5002728912221215);
    EXPECT_SAME_BITS(model::form_coefficient(1.0, 50000, false), 0.7002728912221214);
}

// ------------------------------------------------------------- dv_wind

struct WindCase {
    const char* name;
    double c_beta, af, c_form, speed_ms;
    double dv_wind;
};

class WindEstimate : public ::testing::TestWithParam<WindCase> {};

// Calls wind_estimate with c_form given, so a failure here concerns the multiplication order or
// the factor and not pow.
TEST_P(WindEstimate, Grouping) {
    const WindCase& c = GetParam();
    // A zero c_beta must come out as -0.0, because zero times the negative factor keeps the minus
    // sign; the blend rows take it in that form.
    EXPECT_SAME_BITS(model::wind_estimate(c.c_beta, c.af, c.c_form, c.speed_ms), c.dv_wind);
}

// Inputs given as literals, so these are exact whatever the platform pow:
// ((((c_beta x af) x c_form) / 100) x speed_ms) x -1.943844. Other groupings,
// or 3600 / 1852 for the factor, differ in the last bits.
const WindCase kWindCases[] = {
    {"Bn6Head", 1, 2.0147104, 34.18693490384176, 5.144444444444445, -6.887675584611042},
    {"Bow45", 0.835, 2.0147104, 12.034426923854548, 5.144444444444445, -2.0245308914264464},
    {"Beam90", 0.42, 2.0147104, 37.77429953694654, 5.144444444444445, -3.1963787037021807},
    {"NaNAngle", 0.14, 2.0147104, 34.18693490384176, 5.144444444444445, -0.9642745818455459},
    {"NotFolded200", 0.185, 2.0147104, 45.97556858800243, 5.144444444444445,
     -1.713607505218982},
    {"ZeroCBeta", 0, 2.0147104, 61.24622485282812, 5.144444444444445, -0.0},
};

INSTANTIATE_TEST_SUITE_P(Cases, WindEstimate, ::testing::ValuesIn(kWindCases),
                         CaseName());

// ------------------------------------------------------------- h_eff

struct HeightCase {
    const char* name;
    double wave_height;
    double h_eff;
};

class EffectiveWaveHeight : public ::testing::TestWithParam<HeightCase> {};

// Checks the height curve alone; both the wave direction and the wave estimate build on its
// output.
TEST_P(EffectiveWaveHeight, Value) {
    const HeightCase& c = GetParam();
    EXPECT_SAME_BITS(model::effective_wave_height(c.wave_height), c.h_eff);
}

// Below 3 the height is multiplied by 0.7 with a floor of 0.2: 0.28 gives 0.196, raised to 0.2,
// while 0.4 gives 0.28. From 3 to 6 it is unchanged, so there is a jump from about 2.1 to 3 at the
// border. Above 6 the excess counts a tenth, 20 giving 6 + 1.4 = 7.4, up to the cap of 9 reached
// at 36. NaN ends at the floor.
const HeightCase kHeightCases[] = {
    {"Zero", 0, 0.2},
    {"NegativeZero", -0.0, 0.2},
    {"MinusFive", -5, 0.2},
    {"PointTwo", 0.2, 0.2},
    {"PointTwoEight", 0.28, 0.2},
    {"MinusInfinity", -kInf, 0.2},
    {"NaN", kNaN, 0.2},
    {"PointFour", 0.4, 0.27999999999999997},
    {"One", 1, 0.7},
    {"Two", 2, 1.4},
    {"TwoAndAHalf", 2.5, 1.75},
    {"TwoPointNine", 2.9, 2.03},
    {"JustBelowThree", 2.9999999999999996, 2.0999999999999996},
    {"Three", 3, 3},
    {"Four", 4, 4},
    {"Six", 6, 6},
    {"Seven", 7, 6.1},
    {"Ten", 10, 6.4},
    {"Twenty", 20, 7.4},
    {"ThirtySix", 36, 9},
    {"Forty", 40, 9},
    {"OneE308", 1e308, 9},
    {"PlusInfinity", kInf, 9},
};

INSTANTIATE_TEST_SUITE_P(Cases, EffectiveWaveHeight, ::testing::ValuesIn(kHeightCases),
                         CaseName());

// ------------------------------------------------------------- c_wave

struct WaveDirectionCase {
    const char* name;
    double wave_beta, h_eff;
    double c_wave;
};

class WaveDirectionCoefficient : public ::testing::TestWithParam<WaveDirectionCase> {};

// The second argument is already an effective height, so the rows pass h_eff directly and skip the
// conversion.
TEST_P(WaveDirectionCoefficient, Value) {
    const WaveDirectionCase& c = GetParam();
    EXPECT_SAME_BITS(model::wave_direction_coefficient(c.wave_beta, c.h_eff), c.c_wave);
}

constexpr double kLow = 2.0999999999999996;  // largest h_eff below 3 from a real height
// The smallest h_eff that falls on the high side. Together with kLow it brackets the jump at 3,
// where the following-sea coefficients change sign.
constexpr double kHigh = 3;

// Up to 90 degrees the height makes no difference: -0.7, -0.6, -0.4. Above 90 and up to 180 a low
// sea gives a gain (0.4, 0.6, 0.7) and a high one a loss (-0.3, -0.5, -0.6). Beyond 180, and for
// NaN, it is -0.7 for both, so unlike in the wind table 200 degrees does not share the value of
// 170.
const WaveDirectionCase kWaveDirectionCases[] = {
    {"MinusInfinityLow", -kInf, kLow, -0.7},
    {"MinusTenHigh", -10, kHigh, -0.7},
    {"ZeroLow", 0, kLow, -0.7},
    {"Border30Low", 30, kLow, -0.7},
    {"Border30High", 30, kHigh, -0.7},
    {"Above30Low", 30.000000000000004, kLow, -0.6},
    {"Border60High", 60, kHigh, -0.6},
    {"Above60Low", 60.00000000000001, kLow, -0.4},
    {"Border90Low", 90, kLow, -0.4},
    {"Border90High", 90, kHigh, -0.4},
    {"Above90Low", 90.00000000000001, kLow, 0.4},
    {"Above90High", 90.00000000000001, kHigh, -0.3},
    {"Border120Low", 120, kLow, 0.4},
    {"Border120High", 120, kHigh, -0.3},
    {"Above120Low", 120.00000000000001, kLow, 0.6},
    {"Above120High", 120.00000000000001, kHigh, -0.5},
    {"Border150Low", 150, kLow, 0.6},
    {"Border150High", 150, kHigh, -0.5},
    {"Above150Low", 150.00000000000003, kLow, 0.7},
    {"Above150High", 150.00000000000003, kHigh, -0.6},
    {"Border180Low", 180, kLow, 0.7},
    {"Border180High", 180, kHigh, -0.6},
    {"Above180Low", 180.00000000000003, kLow, -0.7},
    {"Above180High", 180.00000000000003, kHigh, -0.7},
    {"TwoHundredLow", 200, kLow, -0.7},
    {"PlusInfinityLow", kInf, kLow, -0.7},
    {"NaNLow", kNaN, kLow, -0.7},
    {"NaNHigh", kNaN, kHigh, -0.7},
    {"MinimumHeightAstern", 170, 0.2, 0.7},
    {"MaximumHeightAstern", 170, 9, -0.6},
};

INSTANTIATE_TEST_SUITE_P(Cases, WaveDirectionCoefficient,
                         ::testing::ValuesIn(kWaveDirectionCases),
                         CaseName());

// ------------------------------------------------------------- dv_wave

struct WaveCase {
    const char* name;
    double h_eff, c_wave;
    double dv_wave;
};

class WaveEstimate : public ::testing::TestWithParam<WaveCase> {};

// The expected values have at most four decimals, and the comparison is bit for bit, so the
// rounding inside wave_estimate is part of what is checked.
TEST_P(WaveEstimate, Value) {
    const WaveCase& c = GetParam();
    EXPECT_SAME_BITS(model::wave_estimate(c.h_eff, c.c_wave), c.dv_wave);
}

// The rows fit c_wave x (0.102 x h_eff^2 + 0.178 x h_eff), rounded to four decimals. For h_eff 5
// and c_wave -0.5: 2.55 + 0.89 = 3.44, giving -1.72. The sign of c_wave alone decides between gain
// and loss.
const WaveCase kWaveCases[] = {
    {"Minimum", 0.2, -0.7, -0.0278},
    {"PointTwoEight", 0.27999999999999997, 0.7, 0.0405},
    {"PointSeven", 0.7, 0.7, 0.1222},
    {"OnePointFour", 1.4, -0.7, -0.3144},
    {"OnePointSevenFive", 1.75, -0.6, -0.3743},
    {"TwoPointZeroThree", 2.03, 0.6, 0.469},
    {"Three", 3, -0.3, -0.4356},
    {"Four", 4, -0.3, -0.7032},
    {"Five", 5, -0.5, -1.72},
    {"Six", 6, -0.6, -2.844},
    {"SixPointOne", 6.1, -0.7, -3.4169},
    {"SixPointFour", 6.4, -0.6, -3.1903},
    {"Nine", 9, -0.7, -6.9048},
    {"NinePositive", 9, 0.4, 3.9456},
};

INSTANTIATE_TEST_SUITE_P(Cases, WaveEstimate, ::testing::ValuesIn(kWaveCases),
                         CaseName());

// ------------------------------------------------------------- blending

struct BlendCase {
    const char* name;
    double dv_wave, dv_wind;
    double result;
};

class BlendEstimates : public ::testing::TestWithParam<BlendCase> {};

// Feeds estimates in directly, which reaches combinations the worked vessel does not produce, such
// as a wind gain or an infinite estimate.
TEST_P(BlendEstimates, Value) {
    const BlendCase& c = GetParam();
    EXPECT_SAME_BITS(model::blend_estimates(c.dv_wave, c.dv_wind), c.result);
}

// NotSoftened and SoftLimitJustBeyond sit on either side of the limit: -2.844 x 0.7 = -1.9908 is
// just rounded to -1.99, while -2.035641 is first reduced to -2.003564 and then rounded to -2.0.
// NaN and infinities must pass through the limit and the rounding, not be turned into a finite
// number.
const BlendCase kBlendCases[] = {
    // Soft limit: -2.2863826753833125 becomes -2.02863826753833125 -> -2.03.
    {"SoftLimitBn6", -0.3144, -6.887675584611042, -2.03},
    {"SoftLimitHighSea", -6.9048, -12.339337491206837, -2.65},
    {"SoftLimitJustBeyond", -1.72, -2.7721364563814843, -2.0},
    // A gain needs a wind estimate that is a gain, as at a negative speed:
    // 2.3946026753833127 becomes 2.039460267538331 -> 2.04.
    {"SoftLimitGain", 0.469, 6.887675584611042, 2.04},
    {"SoftLimitLargeGain", 0.1222, 12.339337491206837, 2.18},
    {"NotSoftened", -2.844, -0.0, -1.99},
    {"Calm", -0.0278, -0.0, -0.02},
    {"Gain", 0.1222, -0.0, 0.09},
    {"NegativeZero", 0.0405, -0.10079047414473442, -0.0},
    {"NaNWave", kNaN, -1.0, kNaN},
    {"NaNWind", -0.0278, kNaN, kNaN},
    {"MinusInfinity", -6.9048, -kInf, -kInf},
    {"PlusInfinity", 0.1, kInf, kInf},
};

INSTANTIATE_TEST_SUITE_P(Cases, BlendEstimates, ::testing::ValuesIn(kBlendCases),
                         CaseName());

// ------------------------------------------------------------- Beaufort

TEST(BeaufortInRange, Bounds) {
    for (std::int32_t bn = 0; bn <= 12; ++bn) EXPECT_TRUE(model::beaufort_in_range(bn)) << bn;
    // Covers the neighbours 13 and -1, the mirrored -13, and both integer extremes, so a check on
    // just one side or on the magnitude alone would fail.
    for (std::int32_t bn : {13, -1, kInt32Max, kInt32Min, 100, -13}) {
        EXPECT_FALSE(model::beaufort_in_range(bn)) << bn;
    }
}

class ComputeBeaufortStops : public ::testing::TestWithParam<std::int32_t> {};

// A rejected Beaufort number must stop the call with this exact text and leave the record usable
// for a later valid call.
TEST_P(ComputeBeaufortStops, WithExactMessageAndRecordUnchanged) {
    const VesselRecord before = worked_vessel(true);
    const VesselRecord record = before;
    EXPECT_STOP(model::compute(record, 0, GetParam(), 2, 0), "蒲福风级必须在 0~12");
    expect_record(record, before);
    // The vessel still computes normally afterwards.
    EXPECT_SAME_BITS(model::compute(record, 45, 5, 2.5, 45), -0.87);
}

INSTANTIATE_TEST_SUITE_P(Cases, ComputeBeaufortStops,
                         ::testing::Values(13, -1, kInt32Max, kInt32Min),
                         [](const auto& param_info) {
                             // Names are chosen by position because a minus sign is not allowed in
                             // a googletest name. A value added to the list needs its own case
                             // here, or it shares the default name with the last one.
                             switch (param_info.index) {
                                 case 0: return std::string("Thirteen");
                                 case 1: return std::string("MinusOne");
                                 case 2: return std::string("Int32Max");
                                 default: return std::string("Int32Min");
                             }
                         });

// Both ends of the range are inclusive. For BN 12 the sum is -0.22008 - 3.701801 = -3.921881,
// softened to -2.192188 and rounded to -2.19.
TEST(ComputeBeaufort, ZeroAndTwelveAccepted) {
    const VesselRecord record = worked_vessel(true);
    EXPECT_SAME_BITS(model::compute(record, 0, 0, 0, 0), -0.02);
    EXPECT_SAME_BITS(model::compute(record, 0, 12, 2, 0), -2.19);
}

// The check comes first, even on a record that would give NaN.
TEST(ComputeBeaufort, CheckedBeforeArithmeticOnNaNRecord) {
    VesselRecord record = worked_vessel(true);
    // setup accepts a NaN speed without stopping, so the stop expected next has to come from the
    // Beaufort check in compute.
    model::setup(record, kNaN, true);
    EXPECT_STOP(model::compute(record, kNaN, 13, kNaN, kNaN), "蒲福风级必须在 0~12");
    EXPECT_STOP(model::compute(record, 0, -1, 2, 0), "蒲福风级必须在 0~12");
}

// ------------------------------------------- records compute does not check

TEST(ComputeUncheckedRecord, NaNSpeedMakesEveryResultNaN) {
    // The loading is set through setup, so both passes can start from the laden vessel.
    for (bool laden : {true, false}) {
        VesselRecord record = worked_vessel(true);
        model::setup(record, kNaN, laden);
        // Rows with c_beta 0 are included on purpose: 0 x NaN is still NaN, so a shortcut that
        // skipped the wind part for a zero coefficient would fail here.
        for (const WorkedRow& w : kWorkedRows) {
            SCOPED_TRACE(std::string(w.name) + (laden ? " laden" : " ballast"));
            EXPECT_TRUE(std::isnan(
                model::compute(record, w.wind_beta, w.wind_scale, w.wave_height, w.wave_beta)));
        }
    }
}

struct InfiniteCase {
    const char* name;
    // Changes cb and with it the sign of af at high speed; 50000 gives cb 0.65 and 48000 gives
    // 0.6.
    double displacement;  // with 200, 32, 12
    double speed_kts;
    double wind_beta;
    std::int32_t wind_scale;
    double result;
};

class ComputeInfiniteSpeed : public ::testing::TestWithParam<InfiniteCase> {};

// The wind estimate multiplies c_beta, af, c_form and the speed by a negative factor, so with
// positive coefficients an infinite speed gives an infinity with the sign of -af x speed.
TEST_P(ComputeInfiniteSpeed, SignOfMinusAfTimesSpeed) {
    const InfiniteCase& c = GetParam();
    VesselRecord record = model::construct(c.displacement, 200, 32, 12);
    model::setup(record, c.speed_kts, true);
    // Height 2 with a wave angle of 0 gives a finite wave estimate of -0.3144, so the wind term
    // alone decides whether the result is infinite or NaN.
    EXPECT_SAME_BITS(model::compute(record, c.wind_beta, c.wind_scale, 2, 0), c.result);
}

const InfiniteCase kInfiniteCases[] = {
    // cb 0.65 at fr 0.35: af -0.116, so -af x (+inf) is +inf.
    {"NegativeAfPlusInfinity", 50000, kInf, 0, 6, kInf},
    // fr 0.05: af 2.386, -af x (-inf) is +inf.
    {"PositiveAfMinusInfinity", 50000, -kInf, 0, 6, kInf},
    // cb 0.6 at fr 0.35: af 0.13675000000000037, -af x (+inf) is -inf.
    {"PositiveAfPlusInfinity", 48000, kInf, 0, 6, -kInf},
    // c_form 0 (Beaufort 0) or c_beta 0 (astern, BN 12): 0 x inf is NaN.
    {"ZeroFormCoefficient", 50000, kInf, 0, 0, kNaN},
    {"ZeroDirectionCoefficient", 50000, kInf, 170, 12, kNaN},
};

INSTANTIATE_TEST_SUITE_P(Cases, ComputeInfiniteSpeed, ::testing::ValuesIn(kInfiniteCases),
                         CaseName());

}  // namespace
}  // namespace hullvex::test
