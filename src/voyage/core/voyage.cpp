#include "voyage/core/voyage.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "model/conversions.hpp"
#include "model/vessel.hpp"
#include "model/weather.hpp"
#include "voyage/core/floating_point.hpp"
#include "voyage/core/leg_sailing.hpp"
#include "voyage/core/sectors.hpp"
#include "voyage/core/sphere.hpp"

namespace hullvex::voyage {
namespace {

double route_coordinate(const Route& route, std::size_t row, std::size_t column) noexcept {
    double value;
    std::memcpy(&value,
                route.data + static_cast<std::ptrdiff_t>(row) * route.row_stride +
                    static_cast<std::ptrdiff_t>(column) * route.column_stride,
                sizeof value);
    return value;
}

// The legs of a route, one at a time: each waypoint is read once, its
// vector computed once and used for the end of one leg and the start of the
// next.
class RouteReader {
public:
    explicit RouteReader(const Route& route) noexcept : route_(route) { read_point(start_); }

    // The leg to the next waypoint, of length 0 where the two are equal;
    // false where the route has ended.
    bool next_any(Leg& leg) noexcept {
        Vector end;
        if (!read_point(end)) return false;
        leg = Leg(start_, end);
        start_ = end;
        return true;
    }

    // The next leg that has a length: legs of length 0 (equal waypoints)
    // are passed over.
    bool next(Leg& leg) noexcept {
        while (next_any(leg)) {
            if (leg.length_nm() != 0.0) return true;
        }
        return false;
    }

    // The waypoints read so far (the last leg's end among them), up to the
    // route's end.
    std::size_t points_read() const noexcept { return points_read_; }

private:
    double coordinate(std::size_t row, std::size_t column) const noexcept {
        return route_coordinate(route_, row, column);
    }

    bool read_point(Vector& point) noexcept {
        if (ended_ || next_row_ >= route_.rows) return false;
        const double latitude = coordinate(next_row_, 0);
        const double longitude = coordinate(next_row_, 1);
        ++next_row_;
        if (std::isnan(latitude) && std::isnan(longitude)) {
            ended_ = true;
            return false;
        }
        point = unit_vector(latitude, longitude);
        ++points_read_;
        return true;
    }

    const Route& route_;
    std::size_t next_row_ = 0;
    std::size_t points_read_ = 0;
    bool ended_ = false;
    Vector start_{};
};

// The most speed over ground a voyage can make, for its deadline's bound:
// infinite (no bound) where the vessel is refused or no bound is asked for.
// The current's bound is raised by a part in a billion for the rounding of
// the interpolated components.
double fastest_speed(const Deadline& deadline, const Voyage& voyage, const model::VesselCache& vessels,
                     bool vessel_valid) noexcept {
    if (!deadline.bound || !vessel_valid) return std::numeric_limits<double>::infinity();
    return voyage.vessel.speed_kts + most_model_gain(vessels) + deadline.most_current_kn * (1.0 + 1e-9);
}

// Whether a voyage at time t, `sailed_nm` along its route, is past its
// deadline or, with the bound, cannot arrive by it even at `fastest` knots.
// The bound gives away a part in a million and a second: the voyage's own
// clock and distance round at every step, by far less.
bool cannot_keep(const Deadline& deadline, double t, double sailed_nm, double fastest) noexcept {
    if (t > deadline.time) return true;
    if (!deadline.bound) return false;
    const double hours = (deadline.route_nm - sailed_nm) / fastest;
    return t + hours * kSecondsPerHour * (1.0 - 1e-6) - 1.0 > deadline.time;
}

// The time at which the voyage reaches each waypoint, written as it goes:
// every waypoint behind the ship gets the clock of the moment it came
// behind, those never reached NaN. A null `times` keeps nothing.
class WaypointClock {
public:
    WaypointClock(double* times, std::size_t rows) noexcept : times_(times), rows_(rows) {}

    // The ship is at time t on the leg `route` gave last (past the route's
    // end where there is none): every waypoint read but that leg's end is
    // behind it, those equal to the last one passed with it.
    void reach(const RouteReader& route, bool on_leg, double t) noexcept {
        fill(route.points_read() - (on_leg ? 1U : 0U), t);
    }

    void finish() noexcept { fill(rows_, std::numeric_limits<double>::quiet_NaN()); }

private:
    void fill(std::size_t through, double t) noexcept {
        if (times_ == nullptr) return;
        for (; reached_ < through; ++reached_) times_[reached_] = t;
    }

    double* times_;
    std::size_t rows_;
    std::size_t reached_ = 0;
};

}  // namespace

void route_legs(const Route& route, double* length_nm, double* course) noexcept {
    const NearestRounding rounding;
    RouteReader reader(route);
    Leg leg;
    std::size_t index = 0;
    for (; reader.next_any(leg); ++index) {
        length_nm[index] = leg.length_nm();
        course[index] = leg.length_nm() != 0.0 ? course_degrees(leg.at(0.0)) : kNaN;
    }
    for (; index + 1 < route.rows; ++index) length_nm[index] = course[index] = kNaN;
}

double route_length(const Route& route) noexcept {
    RouteReader reader(route);
    Leg leg;
    double total = 0.0;
    while (reader.next(leg)) total = total + leg.length_nm();
    return total;
}

void find_antipodal_legs(const Route& route, unsigned char* antipodal) noexcept {
    const NearestRounding rounding;
    if (route.rows < 2) return;
    std::fill_n(antipodal, route.rows - 1, static_cast<unsigned char>(0));
    RouteReader reader(route);
    Leg leg;
    for (std::size_t i = 0; reader.next_any(leg); ++i) {
        const double lat_a = route_coordinate(route, i, 0);
        const double lat_b = route_coordinate(route, i + 1, 0);
        const double lon_a = route_coordinate(route, i, 1);
        const double lon_b = route_coordinate(route, i + 1, 1);
        // Opposite latitudes, at the poles or half a turn apart in longitude.
        const bool in_degrees =
            lat_a == -lat_b && (std::fabs(lat_a) == 90.0 || std::fabs(std::fmod(lon_a - lon_b, 360.0)) == 180.0);
        antipodal[i] = in_degrees || leg.antipodal() ? 1 : 0;
    }
}

double most_model_gain(const model::VesselCache& vessels) noexcept {
    // Waves give their largest gain just below 3 m (effective), from astern;
    // the estimate grows with the height, so 3 m bounds it.
    const double wave = model::wave_estimate(3.0, 0.7);
    double wind = -std::numeric_limits<double>::infinity();
    for (std::uint32_t beaufort = 0; beaufort < model::kBeaufortNumbers; ++beaufort) {
        for (std::size_t sector = 0; sector < model::kWindSectors; ++sector) {
            const double change = vessels.wind_change_in_sector(sector, beaufort);
            if (change > wind) wind = change;
        }
    }
    const double gain = model::blend_estimates(wave, wind);
    return gain > 0.0 ? gain : 0.0;
}

bool sail_leg(Sailing& sailing, const Leg& leg, const model::VesselCache& vessels, const LegRun& run,
              LegState& state) noexcept {
    const double step_hours = run.step_seconds / kSecondsPerHour;
    double t = state.t;
    double s = 0.0;
    std::size_t samples = state.samples;
    std::size_t timed_steps = state.timed_steps;
    Totals totals = state.totals;
    Status status = Status::arrived;
    bool reached = false;
    for (;;) {
        if (timed_steps > kMaxTimedSteps) {
            status = Status::past_forecast;
            break;
        }
        if (run.stop != nullptr && samples % kStopInterval == kStopInterval - 1 && run.stop->requested()) break;
        if (run.deadline != nullptr && cannot_keep(*run.deadline, t, state.done + s, run.fastest)) {
            status = Status::late;
            break;
        }
        const Position at = leg.at(s);
        const bool kept = run.rows != nullptr && samples < run.capacity;
        SampleRow row = blank_row(t, at, kept);
        const bool stopped = sailing.sample(t, at, vessels, kept, row, status);
        if (kept) run.rows[samples] = row;
        ++samples;
        if (stopped) break;
        const double sog = row.speed_over_ground;
        const double advance = sog * step_hours;
        const double remaining = leg.length_nm() - s;
        double dt_hours;
        if (advance >= remaining) {
            dt_hours = remaining / sog;
            t = t + dt_hours * kSecondsPerHour;
            s = 0.0;
            reached = true;
        } else {
            dt_hours = step_hours;
            t = t + run.step_seconds;
            s = s + advance;
            ++timed_steps;
        }
        totals.add(row, dt_hours);
        if (reached) break;
    }
    state.t = t;
    state.samples = samples;
    state.timed_steps = timed_steps;
    state.totals = totals;
    state.status = status;
    if (reached) {
        state.done = state.done + leg.length_nm();
        state.s = 0.0;
    } else {
        state.s = s;
    }
    return reached;
}

Summary sail(const Forecast& forecast, const Voyage& voyage, model::VesselCache& vessels, SampleRow* rows,
             std::size_t capacity, StopRequest* stop, const Deadline* deadline, double* waypoint_times) noexcept {
    const NearestRounding rounding;
    const bool vessel_valid = vessels.select_for_run(voyage.vessel);
    Sailing sailing(forecast, voyage, vessel_valid);
    RouteReader route(voyage.route);
    const double fastest = deadline != nullptr ? fastest_speed(*deadline, voyage, vessels, vessel_valid) : 0.0;

    WaypointClock waypoints(waypoint_times, voyage.route.rows);
    const LegRun run{voyage.step_seconds, rows, capacity, stop, deadline, fastest};
    LegState state{.t = voyage.departure};
    Leg leg;
    bool on_leg = route.next(leg);
    waypoints.reach(route, on_leg, state.t);
    while (on_leg) {
        if (!sail_leg(sailing, leg, vessels, run, state)) break;
        on_leg = route.next(leg);
        waypoints.reach(route, on_leg, state.t);
    }
    waypoints.finish();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const Status status = state.status;
    const Totals& totals = state.totals;
    const double t = state.t;
    const bool arrived = status == Status::arrived;
    return Summary{
        .status = status,
        .max_wind_scale = static_cast<std::int8_t>(totals.max_wind_scale),
        .arrival = arrived ? t : nan,
        .hours = arrived ? (t - voyage.departure) / kSecondsPerHour : nan,
        .distance_nm = state.done + state.s,
        .mean_change = totals.hours != 0.0 ? totals.change_hours / totals.hours : nan,
        .max_wave_height = totals.max_wave_height,
        .samples = state.samples,
    };
}

}  // namespace hullvex::voyage
