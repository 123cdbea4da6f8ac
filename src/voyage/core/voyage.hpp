// One voyage through a forecast, stepped as docs/voyages.md describes:
// plain numbers and the caller's arrays in, a summary (and, if asked, the
// samples) out. Touches no interpreter object, allocates nothing and throws
// nothing, so that it runs without the interpreter lock on arrays that
// other threads may be rewriting.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/vessel_cache.hpp"
#include "voyage/core/forecast.hpp"

namespace hullvex::voyage {

// The order of this list is the order of the checks at one sample.
enum class Status : std::int8_t {
    arrived,
    before_forecast,
    past_forecast,
    left_area,
    no_data,
    no_headway,
    vessel_refused,
    // Only with a Deadline: the voyage's clock passed it, or it can no
    // longer arrive by it.
    late,
};

struct Forecast {
    Group wind;   // u, v
    Group waves;  // height, direction
    Group current;  // u, v; read only where has_current
    bool has_current;
};

// Waypoints (latitude, longitude) in degrees, float64, `rows` of them; the
// route ends at the first row that is NaN in both.
struct Route {
    const unsigned char* data;
    std::size_t rows;
    std::ptrdiff_t row_stride;     // bytes
    std::ptrdiff_t column_stride;  // bytes
};

struct Voyage {
    Route route;
    double departure;  // seconds from the forecast's epoch
    model::VesselInputs vessel;  // particulars, calm-water speed (kn) and loading
    double step_seconds;  // > 0
};

// The most steps a voyage takes beside one per waypoint: the call refuses a
// step so small that a voyage through its forecast would need more. The loop
// ends there in any case (as PAST_FORECAST, which a voyage that long would
// have met), so that no input can make it run without bound.
inline constexpr std::size_t kMaxTimedSteps = 10'000'000;

struct Summary {
    Status status;
    std::int8_t max_wind_scale;  // -1 where no step was sailed
    double arrival;  // seconds from the epoch; NaN unless arrived
    double hours;    // NaN unless arrived
    double distance_nm;
    double mean_change;  // kn, weighted by time; NaN where no step was sailed
    double max_wave_height;
    std::size_t samples;  // all of them, also beyond the rows given
};

// One sample, as the step it starts sees it; NaN (-1 for wind_scale) where
// the voyage stopped before reaching a value.
struct SampleRow {
    double time;
    double latitude;
    double longitude;
    double course;
    double wind_speed;
    std::int32_t wind_scale;
    double wind_beta;
    double wave_height;
    double wave_beta;
    double speed_change;
    double speed_over_ground;
};

// A way for whoever runs a long call to abandon it: asked once every
// kStopInterval samples of a voyage (never by a shorter one); true ends the
// voyage there, and its results then mean nothing.
class StopRequest {
public:
    virtual bool requested() noexcept = 0;

protected:
    ~StopRequest() = default;
};

inline constexpr std::size_t kStopInterval = 1024;

// A time by which a voyage must arrive, for a caller that needs to know only
// whether it does: the voyage stops (as late) at the first sample whose time
// is past it. With `bound`, it also stops as soon as the rest of the route
// at the most speed it could make (its calm-water speed, the most the model
// adds for this vessel, `most_current_kn`) would end past it, before its
// first sample where that holds at the departure already.
struct Deadline {
    double time;  // seconds from the epoch
    double route_nm;  // the route's length, as route_length gives it
    double most_current_kn;  // the most any current of the forecast adds; NaN for no bound
    bool bound;
};

// Sails the voyage. `rows` (may be null) receives the first `capacity`
// samples; the summary counts all. `waypoint_times` (may be null) receives
// one time per row of the route: when the voyage reached that waypoint (the
// first at the departure, each other at the clock of the step that ended
// the leg to it, one equal to the waypoint before it with that one), NaN
// where it did not and after the route's end. `vessels` keeps the last vessel's
// derived values and wind table, so that voyages of the same vessel in a
// row build them once; one cache per thread. Runs in round-to-nearest with
// traps off and leaves the caller's floating-point environment as it was.
Summary sail(const Forecast& forecast, const Voyage& voyage, model::VesselCache& vessels,
             SampleRow* rows, std::size_t capacity, StopRequest* stop = nullptr,
             const Deadline* deadline = nullptr, double* waypoint_times = nullptr) noexcept;

// Every leg of the route as a voyage reads it, equal waypoints included:
// its length (nm) and its course at the start (degrees, as a sample there
// has it), NaN for the course of a leg of length 0 and for both after the
// route's end. Each array takes route.rows - 1 values.
void route_legs(const Route& route, double* length_nm, double* course) noexcept;

// The route's length in nautical miles: its legs' lengths summed in order,
// as a voyage's distance adds them up.
double route_length(const Route& route) noexcept;

// For each pair of consecutive waypoints of the route up to its end (rows
// i and i + 1, i < rows - 1), whether they are antipodal: in degrees
// (opposite latitudes, at the poles or with longitudes half a turn apart),
// or as the unit vectors that a voyage sails by have them (Leg::antipodal,
// which also holds for waypoints a rounding away from antipodal). 1 in
// antipodal[i] if so, else 0 (0 also past the route's end). The caller
// refuses such routes: no one great circle joins the two, and a voyage would
// compute NaN positions on the second kind. Computes in round-to-nearest, as
// sail does, and leaves the caller's floating-point environment as it was.
void find_antipodal_legs(const Route& route, unsigned char* antipodal) noexcept;

// The most the model can add to a speed through the water for the vessel
// the cache holds (valid, with its wind table): the largest wave and wind
// gains blended, rounded up. Knots, >= 0.
double most_model_gain(const model::VesselCache& vessels) noexcept;

}  // namespace hullvex::voyage
