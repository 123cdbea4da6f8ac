#include "model/hull_rules.hpp"
#include "model/vessel.hpp"

namespace hullvex::model {

void setup(VesselRecord& record, double speed_kts, bool laden) {
    // Speeds are not validated: zero, negative and infinite speeds land on a
    // Froude clamp, NaN propagates. The fields are written in this order so
    // that a failed lookup leaves af, and only af, as it was.
    record.speed_kts = speed_kts;
    record.laden = laden;
    record.speed_ms = knots_to_metres_per_second(speed_kts);
    record.fr = froude_number(record.speed_ms, record.length);
    const SpeedReductionRow& row = coefficient_row(record.cb, laden);
    record.af = speed_reduction(row, record.fr);
}

}  // namespace hullvex::model
