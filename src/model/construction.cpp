/*
 * Builds a vessel record from four particulars at the default speed. try_construct reports a
 * refusal as a ConstructionFault without throwing, and construct turns the same refusal into a
 * Stop.
 */
#include "model/hull_rules.hpp"
#include "model/stop.hpp"
#include "model/vessel.hpp"

namespace hullvex::model {

// The record is written only on success; after a fault it still holds what the caller put there.
ConstructionFault try_construct(double displacement, double length, double breadth,
                                double draught, VesselRecord& record) noexcept {
    // NaN and +inf pass on purpose: they are caught by the coefficient
    // lookup below, or (an infinite dimension) are legitimate.
    for (double particular : {displacement, length, breadth, draught}) {
        if (particular <= 0.0) return ConstructionFault::particular_not_positive;
    }

    const double cb =
        snap_block_coefficient(raw_block_coefficient(displacement, length, breadth, draught));
    // Looked up with the snapped cb, the same value the record keeps. The true here goes with
    // laden = true below; change both together.
    const SpeedReductionRow* row = find_coefficient_row(cb, true);
    if (row == nullptr) return ConstructionFault::invalid_block_coefficient;
    const double fr = froude_number(kDefaultSpeedMs, length);

    // fr and af are derived from the default speed, so they hold only for the speed and loading
    // stored beside them.
    record = VesselRecord{
        .displacement = displacement,
        .length = length,
        .breadth = breadth,
        .draught = draught,
        .cb = cb,
        .speed_kts = kDefaultSpeedKts,
        .speed_ms = kDefaultSpeedMs,
        .fr = fr,
        .af = speed_reduction(*row, fr),
        .laden = true,
    };
    return ConstructionFault::none;
}

VesselRecord construct(double displacement, double length, double breadth, double draught) {
    // The zeroed record never reaches the caller on a fault, since both fault cases throw.
    VesselRecord record{};
    switch (try_construct(displacement, length, breadth, draught, record)) {
        case ConstructionFault::none:
            break;
        case ConstructionFault::particular_not_positive:
            throw Stop(kParticularNotPositive);
        case ConstructionFault::invalid_block_coefficient:
            throw Stop(kInvalidBlockCoefficient);
    }
    return record;
}

}  // namespace hullvex::model
