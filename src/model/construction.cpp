#include "model/hull_rules.hpp"
#include "model/stop.hpp"
#include "model/vessel.hpp"

namespace hullvex::model {

VesselRecord construct(double displacement, double length, double breadth, double draught) {
    // NaN and +inf pass on purpose: they are caught by the coefficient
    // lookup below, or (an infinite dimension) are legitimate.
    for (double particular : {displacement, length, breadth, draught}) {
        if (particular <= 0.0) throw Stop(kParticularNotPositive);
    }

    const double cb =
        snap_block_coefficient(raw_block_coefficient(displacement, length, breadth, draught));
    const SpeedReductionRow& row = coefficient_row(cb, true);
    const double fr = froude_number(kDefaultSpeedMs, length);

    return VesselRecord{
        .displacement = displacement,
        .length = length,
        .breadth = breadth,
        .draught = draught,
        .cb = cb,
        .speed_kts = kDefaultSpeedKts,
        .speed_ms = kDefaultSpeedMs,
        .fr = fr,
        .af = speed_reduction(row, fr),
        .laden = true,
    };
}

}  // namespace hullvex::model
