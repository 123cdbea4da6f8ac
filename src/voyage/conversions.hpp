// What a voyage needs of the conversions from forecast values to the
// model's inputs: the wind speed of a CF wind vector and its Beaufort
// number. hullvex_grid's conversion ufuncs have the same arithmetic; until
// their header in src/model/ is on this branch, these are a local copy
// (LOCAL COPY: point the two names below at the model's header once it is
// merged, and delete the rest of this file).
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

namespace hullvex::voyage {

// The WMO lower bounds of Beaufort numbers 1..12, in m/s.
inline constexpr std::array<double, 12> kBeaufortLowerBounds{
    0.3, 1.6, 3.4, 5.5, 8.0, 10.8, 13.9, 17.2, 20.8, 24.5, 28.5, 32.7};

// The number of lower bounds the speed reaches, so 12 from 32.7 m/s up,
// infinity included; -1 (which the model refuses) for NaN and negative
// speeds.
inline std::int32_t beaufort_number(double wind_speed) noexcept {
    if (!(wind_speed >= 0.0)) return -1;
    std::int32_t number = 0;
    for (double bound : kBeaufortLowerBounds) number += static_cast<std::int32_t>(wind_speed >= bound);
    return number;
}

// sqrt(u*u + v*v) as written: hypot's bits differ between libraries.
inline double wind_speed(double u, double v) noexcept { return std::sqrt(u * u + v * v); }

}  // namespace hullvex::voyage
