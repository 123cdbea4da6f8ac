// The lowest of a ladder of calm-water speeds at which a voyage arrives by
// a given time: what sailing every candidate and taking the slowest that
// arrives in time finds, also where arrival is not monotone in speed.
// Plain numbers in and out, like the voyage it repeats: no interpreter
// object, no allocation, no exception.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/vessel_cache.hpp"
#include "voyage/core/voyage.hpp"

namespace hullvex::voyage {

// How the search ended. The values 1 to 6 are the voyage's own statuses:
// one of them stopped every candidate before its clock passed the time.
enum class SpeedStatus : std::int8_t {
    found = 0,
    none_in_range = 7,  // no candidate arrives in time, for different reasons
    low_end = 8,  // the lowest candidate arrives: the answer may lie below
    // A lower candidate than the one found, sailed plainly, outlasts the
    // forecast before its clock passes the time: the forecast's end, not
    // the time, set the answer, which is only an upper bound of what the
    // time needs.
    forecast_ends = 9,
};

// The candidates low + k * resolution, k = 0 ... count - 1, each computed
// in that form.
struct Candidates {
    double low;
    double resolution;
    std::size_t count;  // >= 1

    double speed(std::size_t k) const noexcept { return low + static_cast<double>(k) * resolution; }
};

struct RequiredSpeed {
    std::int8_t status;  // a SpeedStatus or a Status
    double speed_kts;  // NaN unless found or low_end
    double arrival;  // seconds from the epoch, of that speed; NaN with it
};

// `voyage`'s own speed is not read. `most_current_kn` bounds what the
// forecast's currents add (NaN: no bound). A stop request that comes true
// leaves the result meaningless, as for sail. Runs in round-to-nearest with
// traps off, as sail does, and leaves the caller's environment as it was.
RequiredSpeed required_speed(const Forecast& forecast, const Voyage& voyage, double arrive_by,
                             const Candidates& candidates, double most_current_kn, model::VesselCache& vessels,
                             StopRequest* stop = nullptr) noexcept;

}  // namespace hullvex::voyage
