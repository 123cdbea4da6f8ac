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

}  // namespace hullvex::model
