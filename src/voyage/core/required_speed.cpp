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

}  // namespace

RequiredSpeed required_speed(const Forecast& forecast, const Voyage& voyage, double arrive_by,
                             const Candidates& candidates, double most_current_kn, model::VesselCache& vessels,
                             StopRequest* stop) noexcept {
    // The candidates and the route's length are computed here, outside
    // sail's own scope.
    const NearestRounding rounding;
    const Deadline deadline{arrive_by, route_length(voyage.route), most_current_kn, true};
    for (std::size_t k = 0; k < candidates.count; ++k) {
        // A candidate's voyage may be too short to ask for itself.
        if (stop != nullptr && stop->requested()) return {static_cast<std::int8_t>(SpeedStatus::none_in_range), kNan, kNan};
        const double speed = candidates.speed(k);
        const Summary summary = sail_at(forecast, voyage, speed, deadline, vessels, stop);
        if (summary.status == Status::arrived && summary.arrival <= arrive_by) {
            const SpeedStatus status = k == 0 ? SpeedStatus::low_end : SpeedStatus::found;
            return {static_cast<std::int8_t>(status), speed, summary.arrival};
        }
    }
    return {common_stop(forecast, voyage, candidates, deadline, vessels, stop), kNan, kNan};
}

}  // namespace hullvex::voyage
