// The route search's pieces that Python cannot see: the one-leg primitive
// against the voyage it was factored out of, the walk of a segment through
// the land cells and cell edges, and the search's independence of how a
// layer's expansions fall to threads.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "expect_bits.hpp"
#include "forecast_fixture.hpp"
#include "model/vessel_cache.hpp"
#include "voyage/core/leg_sailing.hpp"
#include "voyage/core/route_search.hpp"
#include "voyage/core/sphere.hpp"
#include "voyage/core/voyage.hpp"

namespace hullvex::test {
namespace {

using voyage::RoutePoint;

constexpr double kHour = 3600.0;
constexpr model::VesselInputs kShip{50000.0, 200.0, 32.0, 12.0, 12.0, true};

// Wind and waves that vary in space and time over 0..10 N, 0..10 E, so
// that every leg meets other cells, brackets and sectors.
struct Varied {
    TestGroup wind{{0.0, 12 * kHour, 24 * kHour, 96 * kHour}, {0.0, 0.5, 21, false}, {0.0, 0.5, 21, false}};
    TestGroup waves{{0.0, 6 * kHour, 96 * kHour}, {0.0, 1.0, 11, false}, {0.0, 1.0, 11, false}};

    Varied() {
        wind.fill([](double k, double i, double j) { return 6.0 + 4.0 * std::sin(0.3 * i + 0.2 * j + k); },
                  [](double k, double i, double j) { return -5.0 + 3.0 * std::cos(0.25 * j - 0.1 * i * k); });
        waves.fill([](double k, double i, double j) { return 2.2 + 1.1 * std::sin(0.4 * i - 0.3 * j + k); },
                   [](double k, double i, double j) { return std::fmod(40.0 * i + 25.0 * j + 60.0 * k, 360.0); });
    }
    voyage::Forecast view() const { return {wind.view(), waves.view(), waves.view(), false}; }
};

// ------------------------------------------------------------ the primitive

TEST(LegPrimitive, EachLegFromTheVoyagesStateRepeatsTheVoyage) {
    const Varied varied;
    const voyage::Forecast forecast = varied.view();
    const std::vector<double> waypoints{1.0, 1.0, 3.5, 2.0, 4.0, 6.5, 8.0, 7.0};
    const std::size_t rows = waypoints.size() / 2;
    const voyage::Route route{reinterpret_cast<const unsigned char*>(waypoints.data()), rows, 2 * sizeof(double),
                              sizeof(double)};
    const voyage::Voyage trip{route, 1800.0, kShip, 600.0};
    model::VesselCache cache;
    std::vector<double> times(rows);
    const voyage::Summary whole = voyage::sail(forecast, trip, cache, nullptr, 0, nullptr, nullptr, times.data());
    ASSERT_EQ(whole.status, voyage::Status::arrived);

    // Leg by leg, each from a fresh sampling state and fresh totals at the
    // time the voyage reached its start: the voyage's clock at each waypoint.
    double t = trip.departure;
    std::size_t samples = 0;
    for (std::size_t i = 0; i + 1 < rows; ++i) {
        const voyage::Leg leg(voyage::unit_vector(waypoints[2 * i], waypoints[2 * i + 1]),
                              voyage::unit_vector(waypoints[2 * i + 2], waypoints[2 * i + 3]));
        voyage::Sailing sailing(forecast, trip, cache.select_for_run(kShip));
        voyage::LegState state{.t = t};
        const voyage::LegRun run{trip.step_seconds};
        ASSERT_TRUE(voyage::sail_leg(sailing, leg, cache, run, state));
        EXPECT_SAME_BITS(state.t, times[i + 1]);
        EXPECT_SAME_BITS(state.done, leg.length_nm());
        t = state.t;
        samples += state.samples;
    }
    EXPECT_SAME_BITS(t, whole.arrival);
    EXPECT_EQ(samples, whole.samples);
}

// ------------------------------------------------------------ land

// A 10 x 10 grid of 1-degree cells from 0 N 0 E, one land cell at (5, 5)
// and whichever edges a case marks.
struct LandCase {
    const char* name;
    RoutePoint from;
    RoutePoint to;
    unsigned char cell_bits;  // of cell (5, 5)
    bool on_land;
};

class LandCases : public ::testing::TestWithParam<LandCase> {};

TEST_P(LandCases, TheSegmentMeetsEveryCellItCrosses) {
    const LandCase& c = GetParam();
    std::vector<unsigned char> mask(11 * 11, 0);
    mask[5 * 11 + 5] = c.cell_bits;
    const voyage::LandGrid grid{0.0, 1.0, 10, 0.0, 1.0, 10, false, mask.data(), 11, 1};
    const RoutePoint far{0.5, 0.5};
    EXPECT_EQ(voyage::segment_on_land(grid, c.from, c.to, far, far), c.on_land);
}

INSTANTIATE_TEST_SUITE_P(
    Land, LandCases,
    ::testing::Values(
        // Across the cell's south-west corner: both ends in sea cells, no
        // point of the segment far inside the land.
        LandCase{"CutsTheCornerBetweenSeaCells", {4.6, 4.9}, {5.1, 4.4}, 1, false},
        LandCase{"CutsTheCornerOfTheLandCell", {4.9, 5.2}, {5.2, 4.9}, 1, true},
        LandCase{"PassesBesideIt", {4.0, 4.0}, {4.0, 7.0}, 1, false},
        LandCase{"CrossesItWholly", {5.5, 3.0}, {5.5, 8.0}, 1, true},
        LandCase{"EndsInsideIt", {3.0, 3.0}, {5.5, 5.5}, 1, true},
        // Along the edges: bit 2 the edge along latitude 5 from 5 to 6 E,
        // bit 4 the edge along longitude 5 from 5 to 6 N.
        LandCase{"CrossesALandParallelEdge", {4.5, 5.5}, {4.9, 5.5}, 2, false},
        LandCase{"CrossesALandParallelEdgeIntoSea", {4.5, 5.5}, {5.5, 5.5}, 2, true},
        LandCase{"CrossesALandMeridianEdge", {5.5, 4.5}, {5.5, 5.5}, 4, true},
        LandCase{"CrossesAnotherMeridian", {5.5, 6.5}, {5.5, 7.5}, 4, false}),
    CaseName{});

TEST(Land, TheExemptCellsAndTheirEdgesAreSea) {
    std::vector<unsigned char> mask(11 * 11, 0);
    mask[5 * 11 + 5] = 1 | 2 | 4;
    const voyage::LandGrid grid{0.0, 1.0, 10, 0.0, 1.0, 10, false, mask.data(), 11, 1};
    const RoutePoint port{5.5, 5.5};
    EXPECT_FALSE(voyage::segment_on_land(grid, port, {5.5, 4.5}, port, {0.5, 0.5}));
    EXPECT_TRUE(voyage::segment_on_land(grid, port, {5.5, 4.5}, {0.5, 0.5}, {0.5, 0.5}));
}

TEST(Land, PeriodicColumnsWrapAcrossTheirFirstMeridian) {
    std::vector<unsigned char> mask(3 * 361, 0);
    mask[1 * 361 + 359] = 1;  // the cell 359..360 E at 1..2 N
    const voyage::LandGrid grid{0.0, 1.0, 2, 0.0, 1.0, 360, true, mask.data(), 361, 1};
    const RoutePoint far{0.5, 100.5};
    EXPECT_TRUE(voyage::segment_on_land(grid, {1.5, -2.0}, {1.5, 2.0}, far, far));
    EXPECT_FALSE(voyage::segment_on_land(grid, {0.5, -2.0}, {0.5, 2.0}, far, far));
}

// ------------------------------------------------------------ the search

// Runs a layer's expansions on two threads, odd and even indices apart, so
// that the split differs from the calling thread's order.
class TwoThreads final : public voyage::LayerRunner {
public:
    bool run(std::size_t count, voyage::LayerTask& task) noexcept override {
        std::thread other([&] {
            model::VesselCache cache;
            for (std::size_t i = 1; i < count; i += 2) task.run(i, cache);
        });
        for (std::size_t i = count; i-- > 0;) {
            if (i % 2 == 0) task.run(i, cache_);
        }
        other.join();
        return true;
    }

private:
    model::VesselCache cache_;
};

voyage::RouteQuery varied_query(const voyage::Forecast& forecast) {
    return voyage::RouteQuery{
        .forecast = forecast,
        .start = {1.0, 1.0},
        .end = {6.0, 7.5},
        .departure = 3600.0,
        .vessel = kShip,
        .step_seconds = 600.0,
        .resolution = 1,
        .land = nullptr,
        .land_count = 0,
        .max_wave_height = std::numeric_limits<double>::infinity(),
        .max_wind_scale = 12,
        .isochrones = true,
    };
}

TEST(Search, TheSameRouteHoweverTheLayersAreSplit) {
    const Varied varied;
    const voyage::RouteQuery query = varied_query(varied.view());
    model::VesselCache cache;
    voyage::RouteResult here;
    ASSERT_EQ(voyage::find_route(query, cache, nullptr, nullptr, here), voyage::SearchEnd::done);
    ASSERT_EQ(here.status, voyage::RouteStatus::found);
    TwoThreads two;
    voyage::RouteResult split;
    ASSERT_EQ(voyage::find_route(query, cache, &two, nullptr, split), voyage::SearchEnd::done);
    EXPECT_SAME_BITS(split.arrival, here.arrival);
    EXPECT_EQ(split.nodes, here.nodes);
    EXPECT_EQ(split.edges, here.edges);
    ASSERT_EQ(split.waypoints.size(), here.waypoints.size());
    for (std::size_t i = 0; i < here.waypoints.size(); ++i) {
        EXPECT_SAME_BITS(split.waypoints[i].latitude, here.waypoints[i].latitude);
        EXPECT_SAME_BITS(split.waypoints[i].longitude, here.waypoints[i].longitude);
    }
    ASSERT_EQ(split.fronts.size(), here.fronts.size());

    // The search's arrival is the voyage's on its waypoints.
    std::vector<double> flat;
    for (const RoutePoint& p : here.waypoints) flat.insert(flat.end(), {p.latitude, p.longitude});
    const voyage::Route route{reinterpret_cast<const unsigned char*>(flat.data()), here.waypoints.size(),
                              2 * sizeof(double), sizeof(double)};
    const voyage::Summary sailed =
        voyage::sail(query.forecast, {route, query.departure, kShip, query.step_seconds}, cache, nullptr, 0);
    EXPECT_SAME_BITS(sailed.arrival, here.arrival);
}

// A monitor that stops the search after its first layer.
class StopAtOnce final : public voyage::SearchMonitor {
public:
    bool layer_done() noexcept override { return false; }
    bool going() noexcept override { return false; }
};

TEST(Search, AMonitorStopsIt) {
    const Varied varied;
    const voyage::RouteQuery query = varied_query(varied.view());
    model::VesselCache cache;
    StopAtOnce stop;
    voyage::RouteResult result;
    EXPECT_EQ(voyage::find_route(query, cache, nullptr, &stop, result), voyage::SearchEnd::stopped);
}

}  // namespace
}  // namespace hullvex::test
