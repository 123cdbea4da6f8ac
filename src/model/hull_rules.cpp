#include "model/hull_rules.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "model/rounding.hpp"
#include "model/stop.hpp"

namespace hullvex::model {
namespace {

// Distances closer than this count as equal, so that a raw value within
// about 5e-10 of a midpoint is settled by the tie-break, not by noise.
constexpr double kSnapTolerance = 1e-9;
constexpr double kFroudeMin = 0.05;
constexpr double kFroudeMax = 0.35;

bool has_even_hundredths(double value) noexcept {
    const double hundredths = round_half_away((value - std::floor(value)) * 100.0);
    return (saturating_int32(hundredths) & 1) == 0;
}

}  // namespace

double raw_block_coefficient(double displacement, double length, double breadth,
                             double draught) noexcept {
    return displacement / ((length * breadth) * draught);
}

double snap_block_coefficient(double raw) noexcept {
    std::array<double, kCoefficientTable.size()> distance{};
    for (std::size_t i = 0; i < kCoefficientTable.size(); ++i) {
        distance[i] = std::fabs(kCoefficientTable[i].cb - raw);
    }

    // NaN distances never win the comparison, so m stays +inf for them.
    double minimum = std::numeric_limits<double>::infinity();
    for (double d : distance) {
        if (d < minimum) minimum = d;
    }

    std::array<double, kCoefficientTable.size()> candidate{};
    std::size_t candidates = 0;
    for (std::size_t i = 0; i < kCoefficientTable.size(); ++i) {
        if (std::fabs(distance[i] - minimum) < kSnapTolerance) {
            candidate[candidates++] = kCoefficientTable[i].cb;
        }
    }
    if (candidates == 1) return candidate[0];

    for (std::size_t i = 0; i < candidates; ++i) {
        if (has_even_hundredths(candidate[i])) return candidate[i];
    }
    return 0.0;
}

const SpeedReductionRow& coefficient_row(double cb, bool laden) {
    for (const BlockCoefficientRow& row : kCoefficientTable) {
        if (row.cb == cb) return laden ? row.laden : row.ballast;
    }
    throw Stop(kInvalidBlockCoefficient);
}

double froude_number(double speed_ms, double length) noexcept {
    const double quotient = speed_ms / std::sqrt(kStandardGravity * length);
    double fr = round_to_scale(quotient, 1000.0);
    if (fr < kFroudeMin) fr = kFroudeMin;
    if (fr > kFroudeMax) fr = kFroudeMax;
    return fr;
}

double speed_reduction(const SpeedReductionRow& row, double fr) noexcept {
    const double linear = row.b * fr + row.a;
    const double quadratic = (fr * fr) * row.c;
    return linear + quadratic;
}

double knots_to_metres_per_second(double speed_kts) noexcept {
    return (speed_kts * 1852.0) / 3600.0;
}

}  // namespace hullvex::model
