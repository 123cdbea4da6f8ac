// Construction of the vessel record: validation, snapping,
// the default speed and loading condition, the derived fr and af, and the
// two stops.

#include <cstddef>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "expect_bits.hpp"
#include "model/stop.hpp"
#include "model/vessel.hpp"

namespace hullvex::test {
namespace {

using model::VesselRecord;

// The ten fields, in record order.
static_assert(std::is_standard_layout_v<VesselRecord>);
static_assert(offsetof(VesselRecord, displacement) < offsetof(VesselRecord, length));
static_assert(offsetof(VesselRecord, length) < offsetof(VesselRecord, breadth));
static_assert(offsetof(VesselRecord, breadth) < offsetof(VesselRecord, draught));
static_assert(offsetof(VesselRecord, draught) < offsetof(VesselRecord, cb));
static_assert(offsetof(VesselRecord, cb) < offsetof(VesselRecord, speed_kts));
static_assert(offsetof(VesselRecord, speed_kts) < offsetof(VesselRecord, speed_ms));
static_assert(offsetof(VesselRecord, speed_ms) < offsetof(VesselRecord, fr));
static_assert(offsetof(VesselRecord, fr) < offsetof(VesselRecord, af));
static_assert(offsetof(VesselRecord, af) < offsetof(VesselRecord, laden));
static_assert(std::is_same_v<decltype(VesselRecord::displacement), double>);
static_assert(std::is_same_v<decltype(VesselRecord::af), double>);
static_assert(std::is_same_v<decltype(VesselRecord::laden), bool>);
static_assert(sizeof(bool) == 1);

struct ConstructCase {
    const char* name;
    double displacement, length, breadth, draught;
    double cb, fr, af;  // the rest is fixed: 10 kn, 5.144444444444445 m/s, laden
};

class Construct : public ::testing::TestWithParam<ConstructCase> {};

TEST_P(Construct, RecordBitForBit) {
    const ConstructCase& c = GetParam();
    const VesselRecord record = model::construct(c.displacement, c.length, c.breadth, c.draught);
    expect_record(record, VesselRecord{
                              .displacement = c.displacement,
                              .length = c.length,
                              .breadth = c.breadth,
                              .draught = c.draught,
                              .cb = c.cb,
                              .speed_kts = 10.0,
                              .speed_ms = 5.144444444444445,
                              .fr = c.fr,
                              .af = c.af,
                              .laden = true,
                          });
}

const ConstructCase kConstructCases[] = {
    // Raw 0.78125, one candidate; q x 1000 is 116.16...
    {"Example60000", 60000, 200, 32, 12, 0.8, 0.116, 0.8772144},
    // The worked-example vessel (raw 0.6510416666666666).
    {"Example50000", 50000, 200, 32, 12, 0.65, 0.116, 2.0147104},
    // Midpoints (product 76800): the even-hundredths neighbour wins.
    {"Midpoint0575", 44160, 200, 32, 12, 0.6, 0.116, 1.7794768},
    {"Midpoint0625", 48000, 200, 32, 12, 0.6, 0.116, 1.7794768},
    {"Midpoint0675", 51840, 200, 32, 12, 0.7, 0.116, 2.3183456},
    {"Midpoint0725", 55680, 200, 32, 12, 0.7, 0.116, 2.3183456},
    {"Midpoint0775", 59520, 200, 32, 12, 0.8, 0.116, 0.8772144},
    {"Midpoint0825", 63360, 200, 32, 12, 0.8, 0.116, 0.8772144},
    // Tolerance band: raw 0.5749999996 is nearer 0.55 by 8e-10, yet both are
    // candidates and 0.6 wins; raw 0.574999999 has the single candidate 0.55.
    {"ToleranceBandInside", 574.9999996, 10, 10, 10, 0.6, 0.35, 0.13675000000000037},
    {"ToleranceBandOutside", 574.999999, 10, 10, 10, 0.55, 0.35, 0.3035},
    // Outside the table.
    {"BelowTable", 300, 10, 10, 10, 0.55, 0.35, 0.3035},
    {"AboveTable", 2500, 10, 10, 10, 0.85, 0.35, -6.5074999999999985},
    // Collapsed distances: all seven rows are candidates, 0.6 is the first
    // even one.
    {"CollapsedDistances", 1e20, 1, 1, 1, 0.6, 0.35, 0.13675000000000037},
    // Length +inf: raw 0.0, cb 0.55, q 0 so fr 0.05.
    {"InfiniteLength", 1000, kInf, 10, 10, 0.55, 0.05, 1.6115},
    {"InfiniteBreadth", 1000, 10, kInf, 10, 0.55, 0.35, 0.3035},
    {"InfiniteDraught", 1000, 10, 10, kInf, 0.55, 0.35, 0.3035},
    // A product of the dimensions that overflows to +inf: raw 0.0, cb 0.55.
    {"ProductOverflow", 1000, 1e200, 1e200, 10, 0.55, 0.05, 1.6115},
    // Froude clamps and rounding with the default speed.
    {"FroudeClampHighLength10", 1, 10, 1, 1, 0.55, 0.35, 0.3035},        // 519.49...
    {"FroudeLength100", 1, 100, 1, 1, 0.55, 0.164, 1.2713695999999999},  // 164.27...
    {"FroudeClampLowLength2000", 1, 2000, 1, 1, 0.55, 0.05, 1.6115},     // 36.73...
};

INSTANTIATE_TEST_SUITE_P(Cases, Construct, ::testing::ValuesIn(kConstructCases),
                         CaseName());

struct StopCase {
    const char* name;
    double displacement, length, breadth, draught;
    const char* message;
};

class ConstructStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(ConstructStops, WithExactMessage) {
    const StopCase& c = GetParam();
    EXPECT_STOP(model::construct(c.displacement, c.length, c.breadth, c.draught), c.message);
}

constexpr const char* kNotPositive = "参数必须大于0";
constexpr const char* kInvalidCb = "无效的方形系数";

const StopCase kStopCases[] = {
    // value <= 0, as an ordered comparison: 0.0 and -0.0 fail.
    {"ZeroDisplacement", 0, 1, 1, 1, kNotPositive},
    {"NegativeZeroDisplacement", -0.0, 1, 1, 1, kNotPositive},
    {"NegativeLength", 1, -5, 1, 1, kNotPositive},
    {"ZeroBreadth", 1, 1, 0, 1, kNotPositive},
    {"NegativeZeroDraught", 1, 1, 1, -0.0, kNotPositive},
    {"MinusInfiniteDraught", 1, 1, 1, -kInf, kNotPositive},
    {"NegativeDisplacement", -1, 1, 1, 1, kNotPositive},
    // All four are validated before the raw value is formed: a NaN passes
    // validation, a later non-positive particular still stops first.
    {"NaNThenNegative", kNaN, -1, 1, 1, kNotPositive},
    {"NegativeThenNaN", -1, kNaN, 1, 1, kNotPositive},
    {"InfiniteDisplacementThenZero", kInf, 1, 1, 0, kNotPositive},
    // NaN or infinite raw values: no candidate, snapped 0.0, no row.
    {"NaNLength", 1, kNaN, 1, 1, kInvalidCb},
    {"NaNDisplacement", kNaN, 1, 1, 1, kInvalidCb},
    {"NaNBreadth", 1, 1, kNaN, 1, kInvalidCb},
    {"NaNDraught", 1, 1, 1, kNaN, kInvalidCb},
    {"InfiniteDisplacement", kInf, 1, 1, 1, kInvalidCb},
    {"InfiniteOverInfinite", kInf, kInf, 1, 1, kInvalidCb},  // inf / inf is NaN
    {"QuotientOverflow", 1e300, 1e-10, 1e-10, 1e-10, kInvalidCb},
    {"ProductUnderflow", 1, 1e-200, 1e-200, 1e-200, kInvalidCb},
};

INSTANTIATE_TEST_SUITE_P(Cases, ConstructStops, ::testing::ValuesIn(kStopCases),
                         CaseName());

TEST(ConstructInvariants, CbIsAlwaysATableValue) {
    const double particulars[][4] = {
        {60000, 200, 32, 12}, {1, 1, 1, 1},     {1e-300, 1, 1, 1}, {1e300, 1, 1, 1},
        {1e20, 1, 1, 1},      {12345, 99, 17, 7}, {1, 1e100, 1, 1}, {5e-324, 1, 1, 1},
    };
    for (const auto& p : particulars) {
        const VesselRecord r = model::construct(p[0], p[1], p[2], p[3]);
        SCOPED_TRACE("cb " + describe(r.cb));
        bool found = false;
        for (double t : {0.55, 0.6, 0.65, 0.7, 0.75, 0.8, 0.85}) found = found || r.cb == t;
        EXPECT_TRUE(found);
        EXPECT_GE(r.fr, 0.05);
        EXPECT_LE(r.fr, 0.35);
    }
}

}  // namespace
}  // namespace hullvex::test
