// The voyage core (src/voyage/core/): the sphere, the grid indexing and the
// interpolation against answers known by hand, the statuses and their order,
// the speed change against the model's own compute, and fields that hold
// anything at all (the core reads arrays that other threads may rewrite).

#include <array>
#include <atomic>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "expect_bits.hpp"
#include "forecast_fixture.hpp"
#include "model/conversions.hpp"
#include "model/vessel.hpp"
#include "model/vessel_cache.hpp"
#include "voyage/core/forecast.hpp"
#include "voyage/core/sectors.hpp"
#include "voyage/core/sphere.hpp"
#include "voyage/core/voyage.hpp"

namespace hullvex::test {
namespace {

using voyage::Axis;
using voyage::Span;
using voyage::Status;

// ------------------------------------------------------------ the sphere

TEST(Leg, QuarterOfTheEquatorAndItsMidpoint) {
    // The quarter equator has answers known without the class under test: a central angle of 90
    // degrees is an arc of radius times pi/2, its midpoint lies at 45 E, and an eastward course is
    // 90.
    const voyage::Leg leg(voyage::unit_vector(0.0, 0.0), voyage::unit_vector(0.0, 90.0));
    EXPECT_NEAR(leg.length_nm(), voyage::kEarthRadiusNm * std::numbers::pi / 2.0, 1e-9);
    const voyage::Position middle = leg.at(leg.length_nm() / 2.0);
    EXPECT_NEAR(middle.latitude, 0.0, 1e-12);
    EXPECT_NEAR(middle.longitude, 45.0, 1e-12);
    EXPECT_NEAR(voyage::course_degrees(middle), 90.0, 1e-12);
}

// Angles are in degrees and the courses run clockwise from north, so 90 is east, 180 south and 270
// west. A NaN in mid_lon marks a midpoint at a pole and switches off the longitude and course
// checks; the latitude is still compared.
struct LegCase {
    const char* name;
    double from_lat, from_lon, to_lat, to_lon;
    double length_deg;  // central angle
    double mid_lat, mid_lon, mid_course;
};

class LegCases : public ::testing::TestWithParam<LegCase> {};

TEST_P(LegCases, LengthMidpointAndCourse) {
    const LegCase& c = GetParam();
    const voyage::Leg leg(voyage::unit_vector(c.from_lat, c.from_lon),
                          voyage::unit_vector(c.to_lat, c.to_lon));
    // Arc length is radius times the central angle in radians, so the 2-degree cases expect the
    // earth radius times 2 x pi / 180.
    EXPECT_NEAR(leg.length_nm(), voyage::kEarthRadiusNm * c.length_deg * voyage::kRadiansPerDegree, 1e-8);
    const voyage::Position middle = leg.at(leg.length_nm() / 2.0);
    EXPECT_NEAR(middle.latitude, c.mid_lat, 1e-9);
    // Longitudes compared on the circle: 180 and -180 are one meridian. At
    // a pole neither the longitude nor the course is defined (NaN here).
    if (!std::isnan(c.mid_lon)) {
        // std::remainder folds a difference into -180..180, so 180 against -180 gives 360 and then
        // 0, and a course just below 360 matches an expected 0. A plain subtraction would fail
        // both.
        EXPECT_NEAR(std::remainder(middle.longitude - c.mid_lon, 360.0), 0.0, 1e-9);
        EXPECT_NEAR(std::remainder(voyage::course_degrees(middle) - c.mid_course, 360.0), 0.0, 1e-9);
    }
    // The end, from the start: no drift along the leg.
    const voyage::Position end = leg.at(leg.length_nm());
    EXPECT_NEAR(end.latitude, c.to_lat, 1e-9);
    // The leg that ends at 90 N has no defined end longitude, so ends within a degree of a pole
    // are held to their latitude alone.
    if (std::fabs(c.to_lat) < 89.0) {
        EXPECT_NEAR(std::remainder(end.longitude - c.to_lon, 360.0), 0.0, 1e-9);
    }
}

// Each expected midpoint can be worked out on the meridians. From 80 N 10 E to 70 N 170 W the leg
// climbs 10 degrees to the pole and comes down 20, 30 in all; halfway is 15, which is 5 degrees
// beyond the pole, hence 85 N on the far meridian and already heading south.
INSTANTIATE_TEST_SUITE_P(
    Voyage, LegCases,
    ::testing::Values(LegCase{"AcrossTheAntimeridian", 0.0, 179.0, 0.0, -179.0, 2.0, 0.0, 180.0, 90.0},
                      LegCase{"WestwardAcrossIt", 0.0, -179.0, 0.0, 179.0, 2.0, 0.0, 180.0, 270.0},
                      LegCase{"DueNorth", 10.0, 30.0, 50.0, 30.0, 40.0, 30.0, 30.0, 0.0},
                      LegCase{"DueSouth", 50.0, -30.0, 10.0, -30.0, 40.0, 30.0, -30.0, 180.0},
                      LegCase{"OverTheNorthPole", 80.0, 0.0, 80.0, 180.0, 20.0, 90.0, kNaN, kNaN},
                      LegCase{"PastThePoleOnTheFarSide", 80.0, 10.0, 70.0, -170.0, 30.0, 85.0, -170.0, 180.0},
                      LegCase{"AlongAMeridianToThePole", 0.0, 45.0, 90.0, 45.0, 90.0, 45.0, 45.0, 0.0}),
    CaseName{});

// ------------------------------------------------------------ grid axes

struct SpanCase {
    // The last three fields hold expectations only when inside is true; the zeros in the rows for
    // refused coordinates are never compared.
    const char* name;
    Axis axis;
    // Chooses the function under test: latitude_span when true, longitude_span when false. Only
    // the longitude rows are taken modulo 360.
    bool latitude;
    double coordinate;
    bool inside;
    std::size_t lower, upper;
    double fraction;
};

class SpanCases : public ::testing::TestWithParam<SpanCase> {};

TEST_P(SpanCases, IndexFromFirstAndStep) {
    const SpanCase& c = GetParam();
    // The span starts with values that no row expects, so a function that returned true without
    // filling it would fail the comparisons below.
    Span span{99, 99, -1.0};
    const bool inside = c.latitude ? voyage::latitude_span(c.axis, c.coordinate, span)
                                   : voyage::longitude_span(c.axis, c.coordinate, span);
    ASSERT_EQ(inside, c.inside);
    // What the span holds after a refusal is left open here, so callers should not read it when
    // the function returns false.
    if (!c.inside) return;
    EXPECT_EQ(span.lower, c.lower);
    EXPECT_EQ(span.upper, c.upper);
    EXPECT_NEAR(span.fraction, c.fraction, 1e-9);
}

// An axis is its first coordinate, its step, its number of points and whether it closes on itself.
// Here the points are 0 to 359, and the periodic flag adds the cell from 359 back to 0.
constexpr Axis kGlobalLongitudes{0.0, 1.0, 360, true};
constexpr Axis kPacific{170.0, 1.0, 21, false};  // 170 .. 180, -179 .. -170 unwrapped
// 721 points at -0.25 degrees run from 90 down to 90 - 720 x 0.25 = -90, so both poles are grid
// points.
constexpr Axis kDescendingLatitudes{90.0, -0.25, 721, false};
// The points run from -89.5 to 89.5, which leaves a half-degree cap at each pole outside the axis.
constexpr Axis kCellCentred{-89.5, 1.0, 180, false};
constexpr Axis kWestward{10.0, -0.5, 41, false};  // 10 down to -10

// The position on an axis is (coordinate - first) / step, split into a lower index and a fraction.
// 89.9 on the descending axis gives -0.1 / -0.25 = 0.4, so points 0 and 1. The last point is
// reported as the end of the cell before it, 719 and 720 with fraction 1, so that upper stays a
// valid index. For longitudes a whole number of turns comes off first: -0.25 becomes 359.75,
// between 359 and 0, and 172.5 - 720 becomes 172.5, between points 2 and 3.
INSTANTIATE_TEST_SUITE_P(
    Voyage, SpanCases,
    ::testing::Values(
        SpanCase{"DescendingLatitude", kDescendingLatitudes, true, 89.9, true, 0, 1, 0.4},
        SpanCase{"LastLatitudeBelongs", kDescendingLatitudes, true, -90.0, true, 719, 720, 1.0},
        SpanCase{"BeyondCellCentres", kCellCentred, true, 89.7, false, 0, 0, 0.0},
        SpanCase{"NaNLatitude", kCellCentred, true, kNaN, false, 0, 0, 0.0},
        SpanCase{"WrapCellBetweenLastAndFirst", kGlobalLongitudes, false, -0.25, true, 359, 0, 0.75},
        SpanCase{"WrapFromAbove", kGlobalLongitudes, false, 359.5, true, 359, 0, 0.5},
        SpanCase{"WrapNaN", kGlobalLongitudes, false, kNaN, false, 0, 0, 0.0},
        SpanCase{"PacificEastOfTheAntimeridian", kPacific, false, -175.0, true, 15, 16, 0.0},
        SpanCase{"PacificLastPoint", kPacific, false, -170.0, true, 19, 20, 1.0},
        SpanCase{"PacificWestOfIt", kPacific, false, 169.5, false, 0, 0, 0.0},
        SpanCase{"PacificTakenModulo360", kPacific, false, 172.5 - 720.0, true, 2, 3, 0.5},
        SpanCase{"DescendingLongitude", kWestward, false, -9.75, true, 39, 40, 0.5},
        SpanCase{"DescendingLongitudeOutside", kWestward, false, 10.25, false, 0, 0, 0.0}),
    CaseName{});

// ------------------------------------------------------------ sectors

// The sector from the vector's sides must be the sector of its angle in
// degrees for every vector: those at a limit's direction and a few ulps to
// either side of it above all, where the two could part.
double ulps_away(double x, int ulps) {
    // A positive count steps up one representable number at a time and a negative count steps
    // down; zero skips both loops and returns x as it came.
    for (; ulps > 0; --ulps) x = std::nextafter(x, kInf);
    for (; ulps < 0; ++ulps) x = std::nextafter(x, -kInf);
    return x;
}

// Checks a SectorFinder, which works from a vector's two sides, against the model's own
// sector_index applied to the vector's angle. Three sets of vectors go through the same
// comparison: random ones, ones close to each limit's direction, and extreme or non-finite ones.
template <std::size_t N>
void expect_sector_of_angle(const std::array<double, N>& limits) {
    const voyage::SectorFinder finder(limits);
    const auto expect_same = [&](double across, double along) {
        const voyage::Relative r{across, along};
        EXPECT_EQ(finder(r), model::sector_index(voyage::relative_degrees(r), limits))
            << "across " << across << " along " << along;
    };
    // The fixed seed makes a failure repeat on the next run, with the same vectors in the same
    // order.
    std::mt19937_64 random(20261219);
    std::uniform_real_distribution<double> angle(0.0, std::numbers::pi);
    // The exponent is drawn evenly, so sizes spread over 2^-60 to 2^60 instead of crowding near
    // the top. The sector depends on direction alone, and this shows up any dependence on
    // magnitude.
    std::uniform_real_distribution<double> exponent(-60.0, 60.0);
    for (int i = 0; i < 20000; ++i) {
        const double size = std::exp2(exponent(random));
        const double theta = angle(random);
        expect_same(std::fabs(size * std::sin(theta)), size * std::cos(theta));
    }
    for (double limit : limits) {
        // The limit's direction as a sine and cosine. Scaled by a size, it gives a vector as near
        // to the boundary as rounding allows, where the two methods are most likely to disagree.
        const voyage::SinCos boundary = voyage::sin_cos(limit * voyage::kRadiansPerDegree);
        // Three sizes round the same direction differently, so each limit is approached from three
        // separate sets of bits.
        for (double size : {1.0, 3.0e-7, 4.0e8}) {
            const double across = std::fabs(size * boundary.sin);
            const double along = size * boundary.cos;
            // One side moves by up to 8 ulps while the other stays put, then the reverse. That
            // makes 17 offsets for each side, 34 comparisons for each limit and size.
            for (int ulps = -8; ulps <= 8; ++ulps) {
                expect_same(ulps_away(across, ulps), along);
                expect_same(across, ulps_away(along, ulps));
            }
        }
    }
    // Squaring or multiplying 1e308 overflows to infinity, and the same with 5e-324, the smallest
    // subnormal double, underflows to zero. A finder that relied on such products would part from
    // the angle here. All 6 x 11 pairs are tried, NaN on either side and both signed zeros
    // included.
    constexpr double kHuge = 1e308;
    constexpr double kTiny = 5e-324;
    for (double across : {0.0, kTiny, 1.0, kHuge, kInf, kNaN}) {
        for (double along : {-kInf, -kHuge, -1.0, -kTiny, -0.0, 0.0, kTiny, 1.0, kHuge, kInf, kNaN}) {
            expect_same(across, along);
        }
    }
}

TEST(Sectors, SidesGiveTheSectorOfTheAngle) {
    expect_sector_of_angle(model::kWindSectorLimits);
    expect_sector_of_angle(model::kWaveSectorLimits);
}

// ------------------------------------------------------------ forecasts

constexpr double kHour = 3600.0;
constexpr double kLastHour = 240 * kHour;
constexpr Axis kNorthAtlanticLat{30.0, 1.0, 31, false};   // 30 .. 60
constexpr Axis kNorthAtlanticLon{-60.0, 1.0, 61, false};  // -60 .. 0

// A steady forecast over 30..60 N, 60..0 W for ten days: wind 8 m/s from the
// west, 2 m waves from 270, no current unless asked.
struct Steady {
    // The three groups share one grid but not their time points, so a sample has to find a
    // separate time bracket in each. The wave times are also uneven: 72 hours, then 3, then 165.
    TestGroup wind{{0.0, 24 * kHour, kLastHour}, kNorthAtlanticLat, kNorthAtlanticLon};
    TestGroup waves{{0.0, 72 * kHour, 75 * kHour, kLastHour}, kNorthAtlanticLat, kNorthAtlanticLon};
    TestGroup current{{0.0, kLastHour}, kNorthAtlanticLat, kNorthAtlanticLon};
    bool has_current = false;

    Steady() {
        // fill takes one function for each of the group's two fields, called with the time,
        // latitude and longitude indices; the generic lambdas ignore all three. For wind the
        // fields are the eastward and northward components, so 8 and 0 is a wind from the west.
        // For waves they are height and direction.
        wind.fill([](auto...) { return 8.0; }, [](auto...) { return 0.0; });
        waves.fill([](auto...) { return 2.0; }, [](auto...) { return 270.0; });
    }
    // The current group is handed over in any case; has_current tells the voyage whether it
    // applies. A test must therefore set the flag before it takes the view.
    voyage::Forecast view() const { return {wind.view(), waves.view(), current.view(), has_current}; }
};

// A voyage's summary together with the sample rows it wrote, cut to the number written.
struct Sailed {
    voyage::Summary summary;
    std::vector<voyage::SampleRow> rows;
};

constexpr model::VesselInputs kShip{50000.0, 200.0, 32.0, 12.0, 12.0, true};

// Runs one voyage over waypoints given as a flat list of latitude, longitude pairs. The route
// points straight into that list, with 16 bytes from row to row and 8 from latitude to longitude,
// so the list has to outlive the call. Each call has its own vessel cache, so no voyage starts
// with state from the one before.
Sailed sail(const voyage::Forecast& forecast, const std::vector<double>& waypoints, double departure,
            model::VesselInputs vessel = kShip, double step = 600.0) {
    const voyage::Route route{reinterpret_cast<const unsigned char*>(waypoints.data()), waypoints.size() / 2,
                              2 * sizeof(double), sizeof(double)};
    model::VesselCache cache;
    Sailed sailed;
    sailed.rows.resize(4096);
    sailed.summary = voyage::sail(forecast, {route, departure, vessel, step}, cache, sailed.rows.data(),
                                  sailed.rows.size());
    // The summary's count can be checked against the room given, but it is not trusted to stay
    // within it: the smaller of the two sets the size, so resize never adds rows that were not
    // sailed.
    sailed.rows.resize(std::min(sailed.summary.samples, sailed.rows.size()));
    return sailed;
}

// From 40 N 50 W eastward to 40 N 20 W (about 1380 nm), well inside.
const std::vector<double> kEastward{40.0, -50.0, 40.0, -20.0};

TEST(Sail, ArrivesAtTheCalmSpeedPlusTheChange) {
    const Steady steady;
    const Sailed sailed = sail(steady.view(), kEastward, 0.0);
    ASSERT_EQ(sailed.summary.status, Status::arrived);
    const voyage::Leg leg(voyage::unit_vector(40.0, -50.0), voyage::unit_vector(40.0, -20.0));
    // On arrival the distance is the leg's own length to the last bit, not a sum of steps that has
    // gathered rounding error.
    EXPECT_SAME_BITS(sailed.summary.distance_nm, leg.length_nm());
    // The speed change moves with the relative directions along the great
    // circle, so the passage is within the extremes of speed over ground.
    double slowest = 1e9, fastest = 0.0;
    for (const auto& row : sailed.rows) {
        slowest = std::min(slowest, row.speed_over_ground);
        fastest = std::max(fastest, row.speed_over_ground);
        // With no current, speed over ground is just the ship's 12 knots plus the model's change,
        // computed in a single addition, so exact bits can be asked for.
        EXPECT_SAME_BITS(row.speed_over_ground, 12.0 + row.speed_change);
    }
    EXPECT_GE(sailed.summary.hours, leg.length_nm() / fastest - 1e-9);
    EXPECT_LE(sailed.summary.hours, leg.length_nm() / slowest + 1e-9);
    // This holds because the departure is 0; with any other departure the arrival would include
    // it.
    EXPECT_SAME_BITS(sailed.summary.arrival, sailed.summary.hours * kHour);
    EXPECT_EQ(sailed.summary.max_wind_scale, 5);  // 8.0 m/s reaches 8.0
    EXPECT_SAME_BITS(sailed.summary.max_wave_height, 2.0);
    // One sample per step, each 10 minutes apart but the last.
    ASSERT_GT(sailed.rows.size(), 2u);
    // The default step of the helper is 600 seconds and the voyage leaves at 0, so the second
    // sample falls at exactly 600.
    EXPECT_SAME_BITS(sailed.rows[1].time, 600.0);
    EXPECT_EQ(sailed.summary.samples, sailed.rows.size());
}

// Every sample's speed change is the model's compute of that sample's four
// weather values, through construct and setup, bit for bit.
TEST(Sail, SpeedChangeIsTheModelsCompute) {
    Steady steady;
    // Each field varies with time, latitude and longitude, so that samples differ in sector,
    // Beaufort number and wave height. The coefficients differ too, which makes swapped indices
    // change the result.
    steady.wind.fill([](double k, double i, double j) { return 3.0 + k * 7.0 + i * 0.37 - j * 0.11; },
                     [](double k, double i, double j) { return -4.0 + k * 2.0 + j * 0.23 - i * 0.19; });
    // The directions are left beyond a full turn on purpose of the test: the last corner has k 3,
    // i 30 and j 60, which gives 300 + 390 + 420 = 1110 degrees. The checks below still require
    // relative angles within 0 to 180.
    steady.waves.fill([](double k, double i, double) { return 0.5 + k * 1.5 + i * 0.1; },
                      [](double k, double i, double j) { return k * 100.0 + i * 13.0 + j * 7.0; });
    const Sailed sailed = sail(steady.view(), {35.0, -55.0, 55.0, -5.0}, 3 * kHour);
    ASSERT_EQ(sailed.summary.status, Status::arrived);
    // The reference is built by the model's own two steps, construct and then setup, because setup
    // changes fields of a record that construct has already filled. It owes nothing to the
    // voyage's cache.
    model::VesselRecord record = model::construct(kShip.displacement, kShip.length, kShip.breadth, kShip.draught);
    model::setup(record, kShip.speed_kts, kShip.laden);
    double change_hours = 0.0, hours = 0.0;
    for (std::size_t r = 0; r < sailed.rows.size(); ++r) {
        const auto& row = sailed.rows[r];
        EXPECT_SAME_BITS(row.speed_change,
                         model::compute(record, row.wind_beta, row.wind_scale, row.wave_height, row.wave_beta));
        EXPECT_EQ(row.wind_scale, model::beaufort_number(row.wind_speed));
        EXPECT_GE(row.wind_beta, 0.0);
        EXPECT_LE(row.wind_beta, 180.0);
        EXPECT_GE(row.wave_beta, 0.0);
        EXPECT_LE(row.wave_beta, 180.0);
        // A row's conditions hold until the next row's time. The last row has no successor, so its
        // share runs to the arrival and is usually shorter than a full step.
        const double dt = r + 1 < sailed.rows.size() ? (sailed.rows[r + 1].time - row.time) / kHour
                                                     : sailed.summary.arrival / kHour - row.time / kHour;
        change_hours += row.speed_change * dt;
        hours += dt;
    }
    // The summary's mean is weighted by time, not by sample; a plain average would give the short
    // last step as much say as a full one.
    EXPECT_NEAR(sailed.summary.mean_change, change_hours / hours, 1e-9);
}

// ------------------------------------------------------------ statuses

struct StatusCase {
    const char* name;
    // Changes the fresh Steady forecast for this case before the voyage sees it, so no case
    // inherits weather from another.
    std::function<void(Steady&)> weather;
    std::vector<double> waypoints;
    double departure;
    model::VesselInputs vessel;
    Status status;
};

class StatusCases : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusCases, FirstEventDecides) {
    const StatusCase& c = GetParam();
    Steady steady;
    c.weather(steady);
    const Sailed sailed = sail(steady.view(), c.waypoints, c.departure, c.vessel);
    EXPECT_EQ(sailed.summary.status, c.status);
    // The checks below describe a voyage that stopped short: no arrival and no hours, yet at least
    // one row and a distance. An arrived voyage would fail the NaN checks.
    if (c.status == Status::arrived) return;
    EXPECT_TRUE(std::isnan(sailed.summary.arrival));
    EXPECT_TRUE(std::isnan(sailed.summary.hours));
    ASSERT_FALSE(sailed.rows.empty());  // the sample that stopped it is kept
    EXPECT_GE(sailed.summary.distance_nm, 0.0);
}

constexpr model::VesselInputs kNoVessel{0.0, 200.0, 32.0, 12.0, 12.0, true};
const auto kSteadyWeather = [](Steady&) {};
const auto kLandEastOf30W = [](Steady& s) {
    // Column 30 is 30 W and still has waves; NaN begins at column 31, 29 W. Because NaN corners
    // are left out, a ship between the two still has data from the western corners, and no_data
    // comes only once no usable corner is left.
    s.waves.fill([](double, double, double j) { return j > 30 ? kNaN : 2.0; },
                 [](auto...) { return 270.0; });
};
const auto kHeadCurrent = [](Steady& s) {
    s.has_current = true;
    // The stream sets west against an eastbound ship. 8 m/s is about 15.6 knots, more than the
    // ship's 12, so she would be carried backwards.
    s.current.fill([](auto...) { return -8.0; }, [](auto...) { return 0.0; });
};
// A gale from ahead with following current 0 and seas of 9 m: far slower,
// still under way.
const auto kNaNCurrentCorner = [](Steady& s) {
    s.has_current = true;
    // Indices 10 and 10 are the grid point 40 N 50 W, which lies in the middle of the short leg
    // that uses this weather. The corner drops out, its neighbours carry the sample, and the
    // voyage arrives.
    s.current.fill([](double, double i, double j) { return i == 10 && j == 10 ? kNaN : 0.0; },
                   [](auto...) { return 0.0; });
};

// Some rows rest on distances. The leg of 0.01 degrees at 40 N is about 0.46 nm, under three
// minutes at 12 knots, so one sample at the last forecast time is enough to arrive. The passage
// out and back is about 5700 nm, some 475 hours against a forecast of 240. The last three rows
// break several rules at once and fix the order: time first, then area, then data, then vessel.
INSTANTIATE_TEST_SUITE_P(
    Voyage, StatusCases,
    ::testing::Values(
        StatusCase{"Arrived", kSteadyWeather, kEastward, 0.0, kShip, Status::arrived},
        StatusCase{"ArrivedDepartingAtTheLastTime", kSteadyWeather, {40.0, -50.0, 40.0, -49.99}, kLastHour, kShip,
                   Status::arrived},
        StatusCase{"BeforeForecast", kSteadyWeather, kEastward, -1.0, kShip, Status::before_forecast},
        StatusCase{"PastForecastOnALongPassage", kSteadyWeather, {31.0, -59.0, 59.0, -1.0, 31.0, -59.0}, 0.0, kShip,
                   Status::past_forecast},
        StatusCase{"PastForecastAtDeparture", kSteadyWeather, kEastward, kLastHour + 1.0, kShip,
                   Status::past_forecast},
        StatusCase{"LeftArea", kSteadyWeather, {40.0, -50.0, 40.0, 10.0}, 0.0, kShip, Status::left_area},
        StatusCase{"NoDataOverLand", kLandEastOf30W, kEastward, 0.0, kShip, Status::no_data},
        StatusCase{"NoHeadwayInAHeadCurrent", kHeadCurrent, kEastward, 0.0, kShip, Status::no_headway},
        StatusCase{"VesselRefused", kSteadyWeather, kEastward, 0.0, kNoVessel, Status::vessel_refused},
        StatusCase{"ACoastKeepsItsSeaValues", kNaNCurrentCorner, {40.0, -50.5, 40.0, -49.5}, 0.0, kShip,
                   Status::arrived},
        // At one sample, the order of the list.
        StatusCase{"BeforeForecastOutsideTheArea", kSteadyWeather, {0.0, 0.0, 1.0, 1.0}, -1.0, kNoVessel,
                   Status::before_forecast},
        StatusCase{"LeftAreaBeforeRefusal", kSteadyWeather, {0.0, 0.0, 1.0, 1.0}, 0.0, kNoVessel,
                   Status::left_area},
        StatusCase{"NoDataBeforeRefusal", kLandEastOf30W, {40.0, -20.0, 40.0, -10.0}, 0.0, kNoVessel,
                   Status::no_data}),
    CaseName{});

// ------------------------------------------------------------ interpolation

// One cell, 2 x 2 x 2, values chosen by hand: the sample at a quarter of the
// way in time and in each direction, with one corner NaN (left out, the
// others rescaled).
TEST(Interpolation, NaNCornerLeftOutAndWeightsRescaled) {
    TestGroup group{{0.0, 100.0}, {0.0, 1.0, 2, false}, {0.0, 1.0, 2, false}};
    const std::array<double, 8> values{1.0, 2.0, 3.0, kNaN, 5.0, 6.0, 7.0, 8.0};
    // Corners are numbered with longitude fastest, then latitude, then time, so 0 to 3 belong to
    // the earlier time and 4 to 7 to the later.
    for (std::size_t c = 0; c < 8; ++c) group.first[c] = values[c];
    // The later time weighs 0.75 and the second latitude 0.25, with longitude split evenly. Corner
    // 0 then weighs 0.25 x 0.75 x 0.5 = 0.09375.
    voyage::Cell cell{0, {0, 1, 0.25}, {0, 1, 0.5}, 0.75};
    const auto weights = cell.weights();
    const voyage::Field field = group.field(group.first);
    std::array<double, 1> value{};
    ASSERT_TRUE(voyage::interpolate<1>(cell, weights, {&field}, value));
    double total = 0.0, sum = 0.0;
    // The sums run in corner order because the next check is for exact bits, and floating-point
    // addition in another order may round differently. Worked out, the result is (0.375 + 4.5) /
    // 0.96875, about 5.032.
    for (std::size_t c = 0; c < 8; ++c) {
        if (c == 3) continue;
        total = total + weights[c];
        sum = sum + weights[c] * values[c];
    }
    EXPECT_SAME_BITS(value[0], sum / total);
    // By hand: weights 0.25 x (0.75 x 0.5 ...) without corner 3 (weight 0.25 x 0.25 x 0.5).
    EXPECT_NEAR(value[0], (0.25 * (0.375 * 1 + 0.375 * 2 + 0.125 * 3) +
                           0.75 * (0.375 * 5 + 0.375 * 6 + 0.125 * 7 + 0.125 * 8)) /
                              (1.0 - 0.03125),
                1e-12);
}

TEST(Interpolation, AllCornersNaNOrOpposedInfinitiesHaveNoData) {
    TestGroup group{{0.0, 100.0}, {0.0, 1.0, 2, false}, {0.0, 1.0, 2, false}};
    const voyage::Cell cell{0, {0, 1, 0.5}, {0, 1, 0.5}, 0.5};
    const voyage::Field field = group.field(group.first);
    std::array<double, 1> value{};
    group.first.assign(8, kNaN);
    EXPECT_FALSE(voyage::interpolate<1>(cell, cell.weights(), {&field}, value));
    group.first.assign(8, 1.0);
    // No corner is NaN here, but infinity and minus infinity with equal weights add up to NaN,
    // which must be reported as no data and not returned as a value.
    group.first[0] = kInf;
    group.first[7] = -kInf;
    EXPECT_FALSE(voyage::interpolate<1>(cell, cell.weights(), {&field}, value));
    // A corner that does not count is not read: on the grid point itself.
    const voyage::Cell on_point{0, {0, 1, 0.0}, {0, 1, 0.0}, 0.0};
    group.first.assign(8, kNaN);
    // Corner 0 has weight 1 and the others 0. Since 0 x NaN is NaN, multiplying every corner in
    // would spoil the result; 4.0 comes back only if corners of zero weight are skipped.
    group.first[0] = 4.0;
    ASSERT_TRUE(voyage::interpolate<1>(on_point, on_point.weights(), {&field}, value));
    EXPECT_SAME_BITS(value[0], 4.0);
}

// A linear field is reproduced, on float32 fields laid out longitude-first
// with a negative time stride as on float64 in order.
TEST(Interpolation, LinearFieldOnAnyLayoutAndType) {
    // Latitudes descend from 50 to 46 and longitudes rise from -10 to -6, with time gaps of 10 and
    // 20, so the test covers a negative step and uneven brackets together.
    TestGroup group{{0.0, 10.0, 30.0}, {50.0, -0.5, 9, false}, {-10.0, 0.25, 17, false}};
    const auto linear = [](double k, double i, double j) { return 1.0 * k + 0.5 * i + 0.25 * j; };
    group.fill(linear, linear);
    std::vector<float> transposed(group.size());
    const std::size_t nt = 3, ny = 9, nx = 17;
    // Stored [lon][lat][time reversed].
    for (std::size_t k = 0; k < nt; ++k)
        for (std::size_t i = 0; i < ny; ++i)
            for (std::size_t j = 0; j < nx; ++j)
                transposed[(j * ny + i) * nt + (nt - 1 - k)] = static_cast<float>(
                    linear(static_cast<double>(k), static_cast<double>(i), static_cast<double>(j)));
    const auto f = static_cast<std::ptrdiff_t>(sizeof(float));
    // The base points at the last of each time triple, where time 0 is stored, so the time stride
    // is -4 bytes. One latitude is 3 floats or 12 bytes on, one longitude 27 floats or 108 bytes.
    const voyage::Field float32{reinterpret_cast<const unsigned char*>(transposed.data() + (nt - 1)),
                                voyage::ValueType::float32, -f, static_cast<std::ptrdiff_t>(nt) * f,
                                static_cast<std::ptrdiff_t>(ny * nt) * f};
    const voyage::Field float64 = group.field(group.first);
    for (const double t : {0.0, 5.0, 10.0, 29.0, 30.0}) {
        for (const double lat : {46.0, 47.3, 50.0}) {
            for (const double lon : {-10.0, -8.1, -6.0}) {
                voyage::Cell cell{};
                ASSERT_TRUE(voyage::latitude_span(group.latitude, lat, cell.latitude));
                ASSERT_TRUE(voyage::longitude_span(group.longitude, lon, cell.longitude));
                cell.time = voyage::time_bracket({group.times.data(), 3}, t, 0);
                // The bracket has to leave a following time to divide by, even at t = 30, the last
                // time: there it must be bracket 1 with tau 1, or times[cell.time + 1] would lie
                // past the end.
                cell.tau = (t - group.times[cell.time]) / (group.times[cell.time + 1] - group.times[cell.time]);
                std::array<double, 1> a{}, b{};
                ASSERT_TRUE(voyage::interpolate<1>(cell, cell.weights(), {&float64}, a));
                ASSERT_TRUE(voyage::interpolate<1>(cell, cell.weights(), {&float32}, b));
                // Exact equality is fair because the stored values are multiples of 0.25 no larger
                // than 10, which float32 holds without rounding; only layout and type differ.
                EXPECT_SAME_BITS(b[0], a[0]);
                // The time as a fractional index, since the field is linear in indices and not in
                // seconds: t = 29 gives 1 + 19 / 20 = 1.95. At 47.3 N and 8.1 W the expected value
                // is then 1.95 + 2.7 + 1.9 = 6.55.
                const double k = t <= 10.0 ? t / 10.0 : 1.0 + (t - 10.0) / 20.0;
                EXPECT_NEAR(a[0], k + 0.5 * (lat - 50.0) / -0.5 + 0.25 * (lon + 10.0) / 0.25, 1e-12);
            }
        }
    }
}

// ------------------------------------------------------------ hostile fields

// Fields full of NaN, infinities, huge and tiny values, in every field at
// once: every voyage ends with a status, in bounded steps, and the rows it
// wrote are within what was given.
TEST(HostileFields, AnyValueGivesAStatus) {
    const std::array<double, 9> nasty{kNaN, kInf, -kInf, 1e308, -1e308, 0.0, -0.0, 5e-324, 3.0};
    std::mt19937_64 random(20261219);
    std::uniform_int_distribution<std::size_t> pick(0, nasty.size() - 1);
    // Draws anew for each grid point whatever its indices, so neighbouring corners mix NaN,
    // infinities and ordinary numbers. Odd trials add a current as a further field of this kind.
    const auto any = [&](auto...) { return nasty[pick(random)]; };
    for (int trial = 0; trial < 40; ++trial) {
        Steady steady;
        steady.has_current = trial % 2 == 1;
        steady.wind.fill(any, any);
        steady.waves.fill(any, any);
        steady.current.fill(any, any);
        const Sailed sailed = sail(steady.view(), kEastward, 0.0);
        EXPECT_GE(static_cast<int>(sailed.summary.status), 0);
        EXPECT_LE(static_cast<int>(sailed.summary.status), static_cast<int>(Status::vessel_refused));
        // 4096 is the number of rows the sail helper provides, so the bound also shows that the
        // buffer had room for every sample.
        EXPECT_LE(sailed.summary.samples, 4096u);
    }
    // Infinite and huge values are data: an infinite wind is Beaufort 12,
    // an infinite sea the model's capped 9 m, a huge direction an angle.
    Steady storm;
    storm.wind.fill([](auto...) { return kInf; }, [](auto...) { return 1e308; });
    storm.waves.fill([](auto...) { return kInf; }, [](auto...) { return 1e308; });
    const Sailed sailed = sail(storm.view(), kEastward, 0.0);
    EXPECT_EQ(sailed.summary.status, Status::arrived);
    EXPECT_EQ(sailed.summary.max_wind_scale, 12);
    // The summary reports the height as the forecast gave it; the model's cap applies to the speed
    // change, not to this maximum.
    EXPECT_SAME_BITS(sailed.summary.max_wave_height, kInf);
}

// Another thread rewriting the fields while the voyage reads them: no read
// outside the arrays and a status at the end (run under the sanitizers to
// see the reads).
TEST(HostileFields, RewrittenDuringTheVoyage) {
    Steady steady;
    steady.has_current = true;
    // The writer only overwrites elements and never resizes, so the storage the view refers to
    // stays where it is for the whole test.
    std::vector<double>* arrays[] = {&steady.wind.first, &steady.wind.second, &steady.waves.first,
                                     &steady.waves.second, &steady.current.first, &steady.current.second};
    const voyage::Forecast view = steady.view();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::mt19937_64 random(7);
        const std::array<double, 5> values{kNaN, kInf, 1e308, 2.0, -3.0};
        while (!done.load(std::memory_order_relaxed)) {
            for (auto* array : arrays) {
                // Writing through volatile obliges the compiler to carry out each store, where it
                // might otherwise merge or drop some.
                auto* data = reinterpret_cast<volatile double*>(array->data());
                data[random() % array->size()] = values[random() % values.size()];
            }
        }
    });
    for (int trial = 0; trial < 50; ++trial) {
        const Sailed sailed = sail(view, kEastward, 0.0);
        // EXPECT lets the loop go on after a failure. An ASSERT would return before the join, and
        // destroying a thread that is still joinable ends the program.
        EXPECT_LE(static_cast<int>(sailed.summary.status), static_cast<int>(Status::vessel_refused));
    }
    // The flag has to be set before the join, since the writer loops until it sees it. Relaxed
    // order is enough because the flag guards no other data.
    done = true;
    writer.join();
}

// ------------------------------------------------------------ rounding

TEST(FloatingPoint, SameBitsInEveryRoundingModeAndTheCallersModeKept) {
    const Steady steady;
    const Sailed nearest = sail(steady.view(), {35.0, -55.0, 55.0, -5.0}, 0.0);
    for (const int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        std::fesetround(mode);
        // Cleared after the mode is set and right before the voyage, so any flag found later was
        // left by the voyage.
        std::feclearexcept(FE_ALL_EXCEPT);
        const Sailed other = sail(steady.view(), {35.0, -55.0, 55.0, -5.0}, 0.0);
        // Mode and flags are read before anything else can disturb them, and rounding goes back to
        // nearest before the checks, so neither the test library nor the next test runs in an
        // altered mode.
        const int after = std::fegetround();
        const int flags = std::fetestexcept(FE_ALL_EXCEPT);
        std::fesetround(FE_TONEAREST);
        EXPECT_EQ(after, mode);
        // Even the inexact flag, which almost any division raises, must not be visible to the
        // caller afterwards.
        EXPECT_EQ(flags, 0);
        EXPECT_SAME_BITS(other.summary.hours, nearest.summary.hours);
        EXPECT_SAME_BITS(other.summary.mean_change, nearest.summary.mean_change);
        EXPECT_SAME_BITS(other.summary.distance_nm, nearest.summary.distance_nm);
    }
}

// The required speed's bound rests on this: no weather gives a vessel more
// than most_model_gain, over random particulars, speeds and loadings, every
// Beaufort number and sector, and wave heights across the table's columns.
TEST(Deadline, NoWeatherGivesMoreThanTheMostModelGain) {
    std::mt19937_64 random(20261219);
    std::uniform_real_distribution<double> displacement(2000.0, 300000.0);
    std::uniform_real_distribution<double> length(60.0, 400.0);
    std::uniform_real_distribution<double> speed(0.5, 35.0);
    // The angles run past both ends of a full turn and the heights from below zero to 12, so the
    // bound is also tried on inputs outside the usual ranges.
    std::uniform_real_distribution<double> angle(-30.0, 390.0);
    std::uniform_real_distribution<double> height(-1.0, 12.0);
    std::size_t vessels = 0;
    for (int v = 0; v < 300; ++v) {
        const double l = length(random);
        const model::VesselInputs inputs{displacement(random), l, l / 6.5, l / 17.0, speed(random), v % 2 == 0};
        model::VesselCache cache;
        // Not every random displacement suits the hull, so refused vessels are skipped. The count
        // checked at the end keeps the test from passing with hardly any vessel tried.
        if (!cache.select_for_run(inputs)) continue;
        ++vessels;
        // The bound is read for the vessel last selected in the cache, so the selection above has
        // to come first.
        const double gain = voyage::most_model_gain(cache);
        EXPECT_GE(gain, 0.0);
        model::VesselRecord record{};
        // The record is built apart from the cache, so the bound is compared with the model
        // itself. It also requires that a vessel the cache accepts can be constructed.
        ASSERT_EQ(model::try_construct(inputs.displacement, inputs.length, inputs.breadth, inputs.draught, record),
                  model::ConstructionFault::none);
        model::setup(record, inputs.speed_kts, inputs.laden);
        for (std::int32_t beaufort = 0; beaufort <= 12; ++beaufort) {
            for (int w = 0; w < 40; ++w) {
                const double change =
                    model::compute(record, angle(random), beaufort, height(random), angle(random));
                ASSERT_LE(change, gain) << "vessel " << v << ", Beaufort " << beaufort;
            }
            // Small waves from astern: the largest wave gain.
            EXPECT_LE(model::compute(record, 180.0, beaufort, 2.9, 180.0), gain);
        }
    }
    EXPECT_GT(vessels, 200U);
}

// A voyage with a deadline stops as late where its clock passes it, and
// where the rest of the route cannot be sailed by it; the deadline of its own
// arrival it keeps, with the same bits.
TEST(Deadline, LateAtTheClockOrAtTheBound) {
    const Steady steady;
    const voyage::Forecast forecast = steady.view();
    const voyage::Route route{reinterpret_cast<const unsigned char*>(kEastward.data()), 2, 2 * sizeof(double),
                              sizeof(double)};
    const voyage::Voyage one{route, 0.0, kShip, 600.0};
    model::VesselCache cache;
    const voyage::Summary free = voyage::sail(forecast, one, cache, nullptr, 0);
    ASSERT_EQ(free.status, Status::arrived);
    const double route_nm = voyage::route_length(route);
    // route_length must agree with the distance sailed to the last bit, because the deadlines
    // below are given this length as the distance to cover.
    EXPECT_SAME_BITS(route_nm, free.distance_nm);

    // The deadline is the free voyage's own arrival, with the bound switched on. Equality must
    // count as in time, and the extra checks must not alter a single bit of the clock.
    const voyage::Deadline on_time{free.arrival, route_nm, 0.0, true};
    const voyage::Summary kept = voyage::sail(forecast, one, cache, nullptr, 0, nullptr, &on_time);
    EXPECT_EQ(kept.status, Status::arrived);
    EXPECT_SAME_BITS(kept.arrival, free.arrival);

    const double half = free.arrival / 2.0;
    // With the last field false only the clock can stop the voyage. Half the passage time gets the
    // ship about half way, and the check asks for more than 40 percent because speed varies along
    // the route.
    const voyage::Deadline clock_only{half, route_nm, 0.0, false};
    const voyage::Summary by_clock = voyage::sail(forecast, one, cache, nullptr, 0, nullptr, &clock_only);
    EXPECT_EQ(by_clock.status, Status::late);
    EXPECT_GT(by_clock.distance_nm, route_nm / 2.5);

    // The same deadline with the bound on: covering the route in half the time needs about twice
    // the free voyage's average speed, which no weather gain can supply, so the voyage is refused
    // before it takes a sample.
    const voyage::Deadline bounded{half, route_nm, 0.0, true};
    const voyage::Summary by_bound = voyage::sail(forecast, one, cache, nullptr, 0, nullptr, &bounded);
    EXPECT_EQ(by_bound.status, Status::late);
    EXPECT_EQ(by_bound.samples, 0U);  // below the bound from the departure on
}

}  // namespace
}  // namespace hullvex::test
