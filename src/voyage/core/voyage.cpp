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
#include "voyage/core/sectors.hpp"
#include "voyage/core/sphere.hpp"

namespace hullvex::voyage {
namespace {

constexpr double kSecondsPerHour = 3600.0;
constexpr double kMetresPerNauticalMile = 1852.0;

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

// The wave direction's corner vectors of one cell, read when the voyage
// enters it: eight sincos calls per cell instead of per sample.
class DirectionCorners {
public:
    void read(const Cell& cell, const Field& direction) noexcept {
        for (std::size_t corner = 0; corner < kCorners; ++corner) {
            const double theta =
                direction.at(cell.time_of(corner), cell.latitude_of(corner), cell.longitude_of(corner));
            valid_[corner] = !std::isnan(theta);
            corners_[corner] = sin_cos(theta * kRadiansPerDegree);
        }
    }

    bool vector(const std::array<double, kCorners>& weights, double& sin_sum, double& cos_sum) const noexcept {
        double s = 0.0;
        double c = 0.0;
        bool any = false;
        for (std::size_t corner = 0; corner < kCorners; ++corner) {
            const double w = weights[corner];
            if (w == 0.0 || !valid_[corner]) continue;
            any = true;
            s = s + w * corners_[corner].sin;
            c = c + w * corners_[corner].cos;
        }
        sin_sum = s;
        cos_sum = c;
        return any && !std::isnan(s) && !std::isnan(c);
    }

private:
    std::array<bool, kCorners> valid_{};
    std::array<SinCos, kCorners> corners_{};
};

// Where a group is sampled: its time bracket (kept from sample to sample),
// the cell of the current sample and whether the voyage has just entered
// it. A cell's corner values are read from the fields on entering it and
// kept while the voyage stays: only the weights change from sample to
// sample.
struct GroupState {
    const Group* group;
    std::size_t bracket = 0;
    bool located = false;
    bool entered = false;
    Cell cell{};
    std::array<double, kCorners> weights{};
};

// The wind's direction relative to the course: the vector (-u, -v) that it
// comes from, against the course.
Relative wind_relative(double u, double v, const Position& at) noexcept {
    return {std::fabs(v * at.course_east - u * at.course_north), (-u) * at.course_east + (-v) * at.course_north};
}

// The same for the waves' unit vector (sin, cos) of the direction they come from.
Relative wave_relative(double s, double c, const Position& at) noexcept {
    return {std::fabs(s * at.course_north - c * at.course_east), s * at.course_east + c * at.course_north};
}

// The model uses a relative direction only through its sector; the degrees
// themselves are computed only for a sample row that is kept.
const SectorFinder wind_sector(model::kWindSectorLimits);
const SectorFinder wave_sector(model::kWaveSectorLimits);

// The model's compute for a vessel that the cache holds and a Beaufort
// number within 0..12: the same steps, the wind side from the vessel's table.
double speed_change(const model::VesselCache& vessels, const Relative& wind, std::int32_t beaufort,
                    double wave_height, const Relative& waves) noexcept {
    const double h_eff = model::effective_wave_height(wave_height);
    const double dv_wave = model::wave_estimate(h_eff, model::wave_coefficient(wave_sector(waves), h_eff));
    // A wind speed is never NaN or negative, so its number is always
    // within the table; should that ever fail, the model's refusal (NaN).
    std::uint32_t index;
    if (!model::beaufort_index(beaufort, index)) return std::numeric_limits<double>::quiet_NaN();
    const double dv_wind = vessels.wind_change_in_sector(wind_sector(wind), index);
    return model::blend_estimates(dv_wave, dv_wind);
}

// The course in degrees costs an atan2 that the voyage itself does not
// need: only a row that is kept gets it.
SampleRow blank_row(double t, const Position& at, bool kept) noexcept {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    return SampleRow{t,   at.latitude, at.longitude, kept ? course_degrees(at) : nan, nan, -1,
                     nan, nan,         nan,          nan,                            nan};
}

class Sailing {
public:
    Sailing(const Forecast& forecast, const Voyage& voyage, bool vessel_valid) noexcept
        : forecast_(forecast), voyage_(voyage), vessel_valid_(vessel_valid),
          groups_{GroupState{&forecast.wind}, GroupState{&forecast.waves}, GroupState{&forecast.current}},
          group_count_(forecast.has_current ? 3 : 2) {}

    // The checks of one sample in their order; the status that stops the
    // voyage, or none (arrived stands for none here) with the speed over
    // ground in `row`.
    bool sample(double t, const Position& at, const model::VesselCache& vessels, bool kept, SampleRow& row,
                Status& status) noexcept {
        for (std::size_t g = 0; g < group_count_; ++g) {
            if (t < groups_[g].group->times.values[0]) return stop(Status::before_forecast, status);
        }
        for (std::size_t g = 0; g < group_count_; ++g) {
            const Times& times = groups_[g].group->times;
            if (t > times.values[times.count - 1]) return stop(Status::past_forecast, status);
        }
        for (std::size_t g = 0; g < group_count_; ++g) {
            if (!locate(groups_[g], t, at)) return stop(Status::left_area, status);
        }
        std::array<double, 2> wind{};
        std::array<double, 1> height{};
        std::array<double, 2> current{};
        double s = 0.0;
        double c = 0.0;
        read_entered_cells();
        const bool has_wind = wind_corners_.mean(groups_[0].weights, wind);
        const bool has_height = height_corners_.mean(groups_[1].weights, height);
        const bool has_direction = directions_.vector(groups_[1].weights, s, c);
        const bool has_current = !forecast_.has_current || current_corners_.mean(groups_[2].weights, current);
        const Relative wind_from = wind_relative(wind[0], wind[1], at);
        const Relative waves_from = wave_relative(s, c, at);
        if (has_wind) {
            row.wind_speed = model::wind_speed(wind[0], wind[1]);
            row.wind_scale = model::beaufort_number(row.wind_speed);
            if (kept) row.wind_beta = relative_degrees(wind_from);
        }
        if (has_height) row.wave_height = height[0];
        if (has_direction && kept) row.wave_beta = relative_degrees(waves_from);
        if (!(has_wind && has_height && has_direction && has_current)) return stop(Status::no_data, status);
        if (!vessel_valid_) return stop(Status::vessel_refused, status);
        row.speed_change = speed_change(vessels, wind_from, row.wind_scale, row.wave_height, waves_from);
        double sog = voyage_.vessel.speed_kts + row.speed_change;
        if (forecast_.has_current) {
            const double along = current[0] * at.course_east + current[1] * at.course_north;
            sog = sog + (along * kSecondsPerHour) / kMetresPerNauticalMile;
        }
        row.speed_over_ground = sog;
        if (!(sog > 0.0)) return stop(Status::no_headway, status);
        return false;
    }

private:
    static bool stop(Status reason, Status& status) noexcept {
        status = reason;
        return true;
    }

    // The group's cell and corner weights at this time and place; false
    // where the place is outside its grid. The time is within its times.
    static bool locate(GroupState& state, double t, const Position& at) noexcept {
        const Group& group = *state.group;
        Cell cell{};
        if (!latitude_span(group.latitude, at.latitude, cell.latitude)) return false;
        if (!longitude_span(group.longitude, at.longitude, cell.longitude)) return false;
        state.bracket = time_bracket(group.times, t, state.bracket);
        const double* times = group.times.values;
        cell.time = state.bracket;
        cell.tau = (t - times[cell.time]) / (times[cell.time + 1] - times[cell.time]);
        state.entered = !(state.located && cell.same_corners(state.cell));
        state.located = true;
        state.cell = cell;
        state.weights = cell.weights();
        return true;
    }

    // The corner values of every cell that the voyage has just entered.
    void read_entered_cells() noexcept {
        if (groups_[0].entered) wind_corners_.read(groups_[0].cell, {&forecast_.wind.first, &forecast_.wind.second});
        if (groups_[1].entered) {
            height_corners_.read(groups_[1].cell, {&forecast_.waves.first});
            directions_.read(groups_[1].cell, forecast_.waves.second);
        }
        if (forecast_.has_current && groups_[2].entered) {
            current_corners_.read(groups_[2].cell, {&forecast_.current.first, &forecast_.current.second});
        }
    }

    const Forecast& forecast_;
    const Voyage& voyage_;
    bool vessel_valid_;
    std::array<GroupState, 3> groups_;
    std::size_t group_count_;
    CornerValues<2> wind_corners_;
    CornerValues<1> height_corners_;
    CornerValues<2> current_corners_;
    DirectionCorners directions_;
};

// Step by step totals, in step order.
struct Totals {
    double change_hours = 0.0;
    double hours = 0.0;
    double max_wave_height = std::numeric_limits<double>::quiet_NaN();
    std::int32_t max_wind_scale = -1;

    void add(const SampleRow& row, double dt_hours) noexcept {
        change_hours = change_hours + row.speed_change * dt_hours;
        hours = hours + dt_hours;
        if (!(max_wave_height >= row.wave_height)) max_wave_height = row.wave_height;
        if (row.wind_scale > max_wind_scale) max_wind_scale = row.wind_scale;
    }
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

Summary sail(const Forecast& forecast, const Voyage& voyage, model::VesselCache& vessels, SampleRow* rows,
             std::size_t capacity, StopRequest* stop, const Deadline* deadline, double* waypoint_times) noexcept {
    const NearestRounding rounding;
    const bool vessel_valid = vessels.select_for_run(voyage.vessel);
    Sailing sailing(forecast, voyage, vessel_valid);
    RouteReader route(voyage.route);
    const double step_hours = voyage.step_seconds / kSecondsPerHour;
    const double fastest = deadline != nullptr ? fastest_speed(*deadline, voyage, vessels, vessel_valid) : 0.0;

    WaypointClock waypoints(waypoint_times, voyage.route.rows);
    Leg leg;
    bool on_leg = route.next(leg);
    double t = voyage.departure;
    waypoints.reach(route, on_leg, t);
    double s = 0.0;
    double done = 0.0;
    std::size_t samples = 0;
    std::size_t timed_steps = 0;
    Totals totals;
    Status status = Status::arrived;
    while (on_leg) {
        if (timed_steps > kMaxTimedSteps) {
            status = Status::past_forecast;
            break;
        }
        if (stop != nullptr && samples % kStopInterval == kStopInterval - 1 && stop->requested()) break;
        if (deadline != nullptr && cannot_keep(*deadline, t, done + s, fastest)) {
            status = Status::late;
            break;
        }
        const Position at = leg.at(s);
        const bool kept = rows != nullptr && samples < capacity;
        SampleRow row = blank_row(t, at, kept);
        const bool stopped = sailing.sample(t, at, vessels, kept, row, status);
        if (kept) rows[samples] = row;
        ++samples;
        if (stopped) break;
        const double sog = row.speed_over_ground;
        const double advance = sog * step_hours;
        const double remaining = leg.length_nm() - s;
        double dt_hours;
        if (advance >= remaining) {
            dt_hours = remaining / sog;
            t = t + dt_hours * kSecondsPerHour;
            done = done + leg.length_nm();
            s = 0.0;
            on_leg = route.next(leg);
            waypoints.reach(route, on_leg, t);
        } else {
            dt_hours = step_hours;
            t = t + voyage.step_seconds;
            s = s + advance;
            ++timed_steps;
        }
        totals.add(row, dt_hours);
    }
    waypoints.finish();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const bool arrived = status == Status::arrived;
    return Summary{
        .status = status,
        .max_wind_scale = static_cast<std::int8_t>(totals.max_wind_scale),
        .arrival = arrived ? t : nan,
        .hours = arrived ? (t - voyage.departure) / kSecondsPerHour : nan,
        .distance_nm = done + s,
        .mean_change = totals.hours != 0.0 ? totals.change_hours / totals.hours : nan,
        .max_wave_height = totals.max_wave_height,
        .samples = samples,
    };
}

}  // namespace hullvex::voyage
