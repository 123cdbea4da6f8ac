// The least-time route from a start to an end through a forecast, as
// docs/routes.md describes it: a forward search in time layers whose every
// edge is the voyage's one-leg primitive from a node, at its time, to a
// candidate point, so that a voyage on the route's waypoints repeats the
// same arithmetic on the same doubles and arrives when the search says.
// Plain numbers and the caller's arrays in; no interpreter object. Every
// entry point is noexcept: running out of memory is reported, not thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/vessel_cache.hpp"
#include "voyage/core/voyage.hpp"

namespace hullvex::voyage {

// The order of the first seven is the voyage's own (Status); which one
// wins where several apply is route_status's order, docs/routes.md.
enum class RouteStatus : std::int8_t {
    found = 0,
    before_forecast = 1,
    past_forecast = 2,
    left_area = 3,
    no_data = 4,
    no_headway = 5,
    vessel_refused = 6,
    end_outside = 7,
    outlasts_forecast = 8,
    land_closed = 9,
    limits_closed = 10,
};

// A grid of land cells and cell edges: nlat x nlon cells, cell (i, j)
// spanning latitudes lat0 + i dlat ... lat0 + (i + 1) dlat and longitudes
// lon0 + j dlon ... (dlat, dlon > 0; `periodic` where the columns wrap
// round the globe). `mask` points at element [0, 0] of the route's
// (nlat + 1) x (nlon + 1) bytes, with byte strides: bit 1 cell (i, j) is
// land, bit 2 the edge along latitude lat0 + i dlat from column j to j + 1,
// bit 4 the edge along longitude lon0 + j dlon from row i to i + 1.
// Outside the grid is sea.
struct LandGrid {
    double lat0;
    double dlat;
    std::size_t nlat;
    double lon0;
    double dlon;
    std::size_t nlon;
    bool periodic;
    const unsigned char* mask;
    std::ptrdiff_t row_stride;
    std::ptrdiff_t column_stride;
};

struct RoutePoint {
    double latitude;
    double longitude;
};

struct RouteQuery {
    Forecast forecast;
    RoutePoint start;
    RoutePoint end;
    double departure;  // seconds from the forecast's epoch
    model::VesselInputs vessel;
    double step_seconds;  // > 0
    std::size_t resolution;  // >= 1
    const LandGrid* land;  // land_count grids
    std::size_t land_count;
    double max_wave_height;  // m; inf for none
    std::int32_t max_wind_scale;  // Beaufort; 12 or more for none
    bool isochrones;
};

// One front: the surviving states of a layer, ordered by bearing from the start.
struct Front {
    double time;
    std::vector<RoutePoint> points;
};

struct RouteResult {
    RouteStatus status = RouteStatus::found;
    std::int64_t nodes = 0;
    std::int64_t edges = 0;
    double arrival = 0.0;  // NaN unless found
    std::vector<RoutePoint> waypoints;  // start, every node, end
    std::vector<Front> fronts;  // with isochrones
};

// Runs the expansions of one layer: task(index, vessels) for every index
// below count, in any order and on any threads, each with a vessel cache
// of its own thread. False where the caller asked to stop meanwhile.
class LayerTask {
public:
    virtual void run(std::size_t index, model::VesselCache& vessels) noexcept = 0;

protected:
    ~LayerTask() = default;
};

class LayerRunner {
public:
    virtual bool run(std::size_t count, LayerTask& task) noexcept = 0;

protected:
    ~LayerRunner() = default;
};

// Told after every layer; false stops the search. Asked as well between
// the trials that refine the route found (a few milliseconds apart at
// most), false stopping it there.
class SearchMonitor {
public:
    virtual bool layer_done() noexcept = 0;
    virtual bool going() noexcept = 0;

protected:
    ~SearchMonitor() = default;
};

enum class SearchEnd : std::uint8_t { done, stopped, out_of_memory };

// The most layers find_route runs for the query: the progress's bound.
std::size_t route_layer_bound(const RouteQuery& query) noexcept;

// The route, into `result`. `runner` expands the layers (null: on this
// thread, with `vessels`); `monitor` may be null. Runs in round-to-nearest
// with traps off and leaves the caller's floating-point environment as it
// was.
SearchEnd find_route(const RouteQuery& query, model::VesselCache& vessels, LayerRunner* runner,
                     SearchMonitor* monitor, RouteResult& result) noexcept;

// Whether the great-circle segment from a to b (degrees) crosses a land
// cell or land cell edge of the grid, the cells holding `exempt_a` and
// `exempt_b` (and their edges) excepted.
bool segment_on_land(const LandGrid& grid, const RoutePoint& a, const RoutePoint& b, const RoutePoint& exempt_a,
                     const RoutePoint& exempt_b) noexcept;

}  // namespace hullvex::voyage
