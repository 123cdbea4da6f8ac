// Rounding as the whole model uses it: nearest integer, halves away from
// zero, the sign of a zero result kept; NaN and the infinities unchanged.
// std::round does exactly this.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace hullvex::model {

inline double round_half_away(double x) noexcept { return std::round(x); }

// Multiply by the double 10^n, round, divide by the same double. The scale is
// passed as that double (1000.0, 100000.0, ...) so no power is computed.
inline double round_to_scale(double x, double scale) noexcept {
    return std::round(x * scale) / scale;
}

// double -> int32 without undefined behaviour: NaN gives 0, values beyond the
// range give the nearest bound, everything else is truncated toward zero.
inline std::int32_t saturating_int32(double x) noexcept {
    if (std::isnan(x)) return 0;
    if (x >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (x <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(x);
}

}  // namespace hullvex::model
