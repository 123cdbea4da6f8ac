// Rounding as the whole model uses it: nearest integer, halves away from
// zero, the sign of a zero result kept; NaN and the infinities unchanged.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace hullvex::model {

// The same bits as std::round for every double, without the library call:
// the rounding runs several times per weather point. From 2^52 on every
// double is an integer, so |x| below it fits an int64 and the truncation is
// exact, as is the fraction |x| - trunc(|x|); a half or more rounds up, as a
// number rather than a jump (the fraction of real data is above or below a
// half at random). The sign is put back last, so a negative value that
// rounds to zero gives -0.0. NaN, the infinities and large values take the
// first return: x + 0.0 is x for all of them, except that a signalling NaN
// comes out quiet, as the library's round returns it.
inline double round_half_away(double x) noexcept {
    const double magnitude = std::fabs(x);
    if (!(magnitude < 0x1p52)) [[unlikely]] return x + 0.0;
    const double whole = static_cast<double>(static_cast<std::int64_t>(magnitude));
    const double rounded = whole + static_cast<double>(magnitude - whole >= 0.5);
    return std::copysign(rounded, x);
}

// Multiply by the double 10^n, round, divide by the same double. The scale is
// passed as that double (1000.0, 100000.0, ...) so no power is computed.
inline double round_to_scale(double x, double scale) noexcept {
    return round_half_away(x * scale) / scale;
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
