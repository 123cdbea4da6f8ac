// One voyage's sampling as docs/voyages.md describes it, shared by the
// voyage (a loop over its legs) and the route search (a leg per edge): the
// checks of one sample, the cells each group's sample lies in, and the
// totals of the steps, with the one-leg primitive both build on. Plain
// numbers and the caller's arrays: no interpreter object, no allocation.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "model/conversions.hpp"
#include "model/vessel.hpp"
#include "model/vessel_cache.hpp"
#include "model/weather.hpp"
#include "voyage/core/forecast.hpp"
#include "voyage/core/sectors.hpp"
#include "voyage/core/sphere.hpp"
#include "voyage/core/voyage.hpp"

namespace hullvex::voyage {

inline constexpr double kSecondsPerHour = 3600.0;
inline constexpr double kMetresPerNauticalMile = 1852.0;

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
inline Relative wind_relative(double u, double v, const Position& at) noexcept {
    return {std::fabs(v * at.course_east - u * at.course_north), (-u) * at.course_east + (-v) * at.course_north};
}

// The same for the waves' unit vector (sin, cos) of the direction they come from.
inline Relative wave_relative(double s, double c, const Position& at) noexcept {
    return {std::fabs(s * at.course_north - c * at.course_east), s * at.course_east + c * at.course_north};
}

// The model uses a relative direction only through its sector; the degrees
// themselves are computed only for a sample row that is kept.
inline const SectorFinder wind_sector(model::kWindSectorLimits);
inline const SectorFinder wave_sector(model::kWaveSectorLimits);

// The model's compute for a vessel that the cache holds and a Beaufort
// number within 0..12: the same steps, the wind side from the vessel's table.
inline double speed_change(const model::VesselCache& vessels, const Relative& wind, std::int32_t beaufort,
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
inline SampleRow blank_row(double t, const Position& at, bool kept) noexcept {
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
    // ground in `row`. Inlined into the step loop, as it was before that
    // loop was shared: a call per sample costs the voyage a few tenths of a
    // percent.
    [[gnu::always_inline]] bool sample(double t, const Position& at, const model::VesselCache& vessels, bool kept, SampleRow& row,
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

    // The directions the wind and the waves come from at a place and time
    // (degrees clockwise from north), as a sample there interpolates them;
    // false where the place or time is outside a group or either has no
    // data. Moves the sampling state as a sample there would.
    bool directions_from(double t, const Position& at, double& wind_from, double& waves_from) noexcept {
        for (std::size_t g = 0; g < group_count_; ++g) {
            const Times& times = groups_[g].group->times;
            if (!(t >= times.values[0] && t <= times.values[times.count - 1])) return false;
            if (!locate(groups_[g], t, at)) return false;
        }
        read_entered_cells();
        std::array<double, 2> wind{};
        double s = 0.0;
        double c = 0.0;
        if (!wind_corners_.mean(groups_[0].weights, wind) || !directions_.vector(groups_[1].weights, s, c)) {
            return false;
        }
        wind_from = std::atan2(-wind[0], -wind[1]) * kDegreesPerRadian;
        waves_from = std::atan2(s, c) * kDegreesPerRadian;
        return true;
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


// Where a voyage stands at the start of a leg (and, once the leg is sailed,
// at its end or where it stopped): its clock, the distance of the legs
// behind it, the totals of its steps and its counts of samples and timed
// steps. `status` is arrived while it sails on.
struct LegState {
    double t;
    double done = 0.0;
    std::size_t samples = 0;
    std::size_t timed_steps = 0;
    Totals totals{};
    Status status = Status::arrived;
    // Where it stopped within the leg (nm from the leg's start).
    double s = 0.0;
};

// What a leg is sailed with besides the leg and the state: the step, where
// the kept samples go (`rows` may be null), and the voyage's stop request
// and deadline (null for none; `fastest` its bound's speed).
struct LegRun {
    double step_seconds;
    SampleRow* rows = nullptr;
    std::size_t capacity = 0;
    StopRequest* stop = nullptr;
    const Deadline* deadline = nullptr;
    double fastest = 0.0;
};

// Sails `leg` (of a length > 0) from its start, the state's clock and
// totals, step by step as a voyage does: true with the state at the leg's
// end, false where it stopped (its status says why; arrived for a stop
// request, whose results mean nothing). The caller's rounding mode must be
// round-to-nearest.
bool sail_leg(Sailing& sailing, const Leg& leg, const model::VesselCache& vessels, const LegRun& run,
              LegState& state) noexcept;

}  // namespace hullvex::voyage
