#include "voyage/core/required_speed.hpp"

#include <limits>

#include "voyage/core/floating_point.hpp"

namespace hullvex::voyage {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

Summary sail_at(const Forecast& forecast, Voyage voyage, double speed, const Deadline& deadline,
                model::VesselCache& vessels, StopRequest* stop) noexcept {
    voyage.vessel.speed_kts = speed;
    return sail(forecast, voyage, vessels, nullptr, 0, stop, &deadline);
}

// Where no candidate arrives in time: the voyage status that stopped every
// one of them before its clock passed the time, or none_in_range. Sailed
// without the bound, which would call late a voyage that stops first; from
// the fastest down, since a late one ends the question.
std::int8_t common_stop(const Forecast& forecast, const Voyage& voyage, const Candidates& candidates,
                        Deadline deadline, model::VesselCache& vessels, StopRequest* stop) noexcept {
    deadline.bound = false;
    Status common = Status::arrived;
    for (std::size_t k = candidates.count; k-- > 0;) {
        if (stop != nullptr && stop->requested()) break;
        const Status status = sail_at(forecast, voyage, candidates.speed(k), deadline, vessels, stop).status;
        // An arrival here is a late one.
        if (status == Status::arrived || status == Status::late) break;
        if (k + 1 < candidates.count && status != common) break;
        common = status;
        if (k == 0) return static_cast<std::int8_t>(common);
    }
    return static_cast<std::int8_t>(SpeedStatus::none_in_range);
}

// The last time that every group of the forecast covers.
double forecast_end(const Forecast& forecast) noexcept {
    const Group* groups[3] = {&forecast.wind, &forecast.waves, &forecast.current};
    double end = std::numeric_limits<double>::infinity();
    for (std::size_t g = 0; g < (forecast.has_current ? 3 : 2); ++g) {
        const Times& times = groups[g]->times;
        if (times.values[times.count - 1] < end) end = times.values[times.count - 1];
    }
    return end;
}

// Whether a candidate below `found`, sailed without the bound, stops past
// the forecast before its clock passes the time. None can where the
// forecast covers the time (such a stop is at a sample past its end).
// From the one next below the answer down: the likeliest to have sailed as
// the answer did until the forecast ran out.
bool ends_with_the_forecast_below(const Forecast& forecast, const Voyage& voyage, const Candidates& candidates,
                                  std::size_t found, Deadline deadline, model::VesselCache& vessels,
                                  StopRequest* stop) noexcept {
    if (!(forecast_end(forecast) < deadline.time)) return false;
    deadline.bound = false;
    for (std::size_t k = found; k-- > 0;) {
        if (stop != nullptr && stop->requested()) break;
        if (sail_at(forecast, voyage, candidates.speed(k), deadline, vessels, stop).status == Status::past_forecast) {
            return true;
        }
    }
    return false;
}

}  // namespace

RequiredSpeed required_speed(const Forecast& forecast, const Voyage& voyage, double arrive_by,
                             const Candidates& candidates, double most_current_kn, model::VesselCache& vessels,
                             StopRequest* stop) noexcept {
    // The candidates and the route's length are computed here, outside
    // sail's own scope.
    const NearestRounding rounding;
    const Deadline deadline{arrive_by, route_length(voyage.route), most_current_kn, true};
    // A stop past the forecast under the bound is sail's own: the bound only
    // ever stops a voyage earlier, as late.
    bool past_forecast_below = false;
    for (std::size_t k = 0; k < candidates.count; ++k) {
        // A candidate's voyage may be too short to ask for itself.
        if (stop != nullptr && stop->requested()) return {static_cast<std::int8_t>(SpeedStatus::none_in_range), kNan, kNan};
        const double speed = candidates.speed(k);
        const Summary summary = sail_at(forecast, voyage, speed, deadline, vessels, stop);
        if (summary.status == Status::arrived && summary.arrival <= arrive_by) {
            SpeedStatus status = SpeedStatus::found;
            if (k == 0) {
                status = SpeedStatus::low_end;
            } else if (past_forecast_below ||
                       ends_with_the_forecast_below(forecast, voyage, candidates, k, deadline, vessels, stop)) {
                status = SpeedStatus::forecast_ends;
            }
            return {static_cast<std::int8_t>(status), speed, summary.arrival};
        }
        past_forecast_below = past_forecast_below || summary.status == Status::past_forecast;
    }
    return {common_stop(forecast, voyage, candidates, deadline, vessels, stop), kNan, kNan};
}

}  // namespace hullvex::voyage
