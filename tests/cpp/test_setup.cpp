// Speed and loading setup: the five fields it writes, the
// unvalidated speed, restoring the construction record, and the one stop.

#include <string>

#include <gtest/gtest.h>

#include "expect_bits.hpp"
#include "model/stop.hpp"
#include "model/vessel.hpp"

namespace hullvex::test {
namespace {

using model::VesselRecord;

// The record of NavCalc(60000, 200, 32, 12): cb 0.8, length 200.
VesselRecord vessel_60000() { return model::construct(60000, 200, 32, 12); }

struct SetupCase {
    const char* name;
    double speed_kts;
    bool laden;
    double speed_ms, fr, af;
};

class Setup : public ::testing::TestWithParam<SetupCase> {};

TEST_P(Setup, WritesExactlyFiveFields) {
    const SetupCase& c = GetParam();
    const VesselRecord before = vessel_60000();
    VesselRecord record = before;
    model::setup(record, c.speed_kts, c.laden);
    VesselRecord expected = before;
    expected.speed_kts = c.speed_kts;
    expected.laden = c.laden;
    expected.speed_ms = c.speed_ms;
    expected.fr = c.fr;
    expected.af = c.af;
    expect_record(record, expected);
}

const SetupCase kSetupCases[] = {
    {"Knots14Laden", 14, true, 7.202222222222222, 0.163, 0.06350810000000007},  // 162.63...
    {"Knots14Ballast", 14, false, 7.202222222222222, 0.163, -0.13514200000000032},
    {"Knots25Laden", 25, true, 12.86111111111111, 0.29, -2.4689099999999993},
    {"Knots10Laden", 10, true, 5.144444444444445, 0.116, 0.8772144},
    {"Knots10Ballast", 10, false, 5.144444444444445, 0.116, 0.8669919999999998},
    {"ZeroLaden", 0, true, 0.0, 0.05, 1.9072500000000001},
    {"NegativeZeroLaden", -0.0, true, -0.0, 0.05, 1.9072500000000001},
    {"MinusThreeBallast", -3, false, -1.5433333333333332, 0.05, 2.14},
    {"MillionLaden", 1e6, true, 514444.44444444444, 0.35, -3.8347499999999997},
    {"InfinityBallast", kInf, false, kInf, 0.35, -4.91},
    {"InfinityLaden", kInf, true, kInf, 0.35, -3.8347499999999997},
    {"MinusInfinityLaden", -kInf, true, -kInf, 0.05, 1.9072500000000001},
    // NaN speed: speed_kts, speed_ms, fr and af NaN; laden still stored.
    {"NaNLaden", kNaN, true, kNaN, kNaN, kNaN},
    {"NaNBallast", kNaN, false, kNaN, kNaN, kNaN},
};

INSTANTIATE_TEST_SUITE_P(Cases, Setup, ::testing::ValuesIn(kSetupCases),
                         CaseName());

TEST(SetupNaN, FieldsAreNaNAndLadenIsStored) {
    VesselRecord record = vessel_60000();
    model::setup(record, kNaN, false);
    EXPECT_TRUE(std::isnan(record.speed_kts));
    EXPECT_TRUE(std::isnan(record.speed_ms));
    EXPECT_TRUE(std::isnan(record.fr));
    EXPECT_TRUE(std::isnan(record.af));
    EXPECT_FALSE(record.laden);
    EXPECT_SAME_BITS(record.cb, 0.8);
    EXPECT_SAME_BITS(record.length, 200.0);
}

// For cb 0.6 the laden and ballast rows are equal.
TEST(SetupEqualRows, Cb060LadenAndBallastGiveTheSameAf) {
    VesselRecord laden = model::construct(48000, 200, 32, 12);
    VesselRecord ballast = laden;
    ASSERT_TRUE(laden.cb == 0.6);
    model::setup(laden, 14, true);
    model::setup(ballast, 14, false);
    EXPECT_SAME_BITS(laden.af, 1.5347807000000002);
    EXPECT_SAME_BITS(ballast.af, 1.5347807000000002);
    EXPECT_TRUE(laden.laden);
    EXPECT_FALSE(ballast.laden);
}

// The worked-example vessel (cb 0.65): ballast at 10 knots keeps af.
TEST(SetupEqualRows, Cb065BallastAt10KnotsKeepsAf) {
    VesselRecord record = model::construct(50000, 200, 32, 12);
    model::setup(record, 10, false);
    EXPECT_SAME_BITS(record.af, 2.0147104);
    EXPECT_SAME_BITS(record.fr, 0.116);
    EXPECT_FALSE(record.laden);
}

// setup(10, true) after any other calls gives the construction record back,
// bit for bit; the last call wins.
TEST(SetupRestore, TenKnotsLadenRestoresConstruction) {
    const double particulars[][4] = {
        {60000, 200, 32, 12}, {50000, 200, 32, 12}, {48000, 200, 32, 12},
        {574.9999996, 10, 10, 10}, {1000, kInf, 10, 10}, {1, 2000, 1, 1},
    };
    for (const auto& p : particulars) {
        SCOPED_TRACE("displacement " + describe(p[0]));
        const VesselRecord constructed = model::construct(p[0], p[1], p[2], p[3]);
        VesselRecord record = constructed;
        model::setup(record, 14, false);
        model::setup(record, kNaN, true);
        model::setup(record, -kInf, false);
        model::setup(record, 25, true);
        model::setup(record, 10, true);
        expect_record(record, constructed);
    }
}

TEST(SetupRestore, RepeatedCallsLastOneWins) {
    VesselRecord a = vessel_60000();
    VesselRecord b = vessel_60000();
    model::setup(a, 25, true);
    model::setup(a, 14, false);
    model::setup(b, 14, false);
    expect_record(a, b);
}

// cb in no table row (impossible for a constructed record): the stop comes at
// the lookup, after speed_kts, laden, speed_ms and fr have been written; af
// keeps its previous value.
struct BadCbCase {
    const char* name;
    double cb;
};

class SetupInvalidCb : public ::testing::TestWithParam<BadCbCase> {};

TEST_P(SetupInvalidCb, StopsAndKeepsAf) {
    VesselRecord record = vessel_60000();
    record.cb = GetParam().cb;
    const VesselRecord before = record;
    EXPECT_STOP(model::setup(record, 14, false), "无效的方形系数");
    VesselRecord expected = before;
    expected.speed_kts = 14;
    expected.laden = false;
    expected.speed_ms = 7.202222222222222;
    expected.fr = 0.163;
    expected.af = 0.8772144;  // unchanged
    expect_record(record, expected);
}

const BadCbCase kBadCbCases[] = {
    {"BetweenRows", 0.62},
    {"NextAbove06", 0.6000000000000001},
    {"Zero", 0.0},
    {"NaN", kNaN},
};

INSTANTIATE_TEST_SUITE_P(Cases, SetupInvalidCb, ::testing::ValuesIn(kBadCbCases),
                         CaseName());

}  // namespace
}  // namespace hullvex::test
