// Rounding as the whole model uses it: nearest integer, halves away from
// zero, the sign of a zero result kept; NaN and the infinities unchanged.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace hullvex::model {

// The same bits as std::round for every double, without the library call
// and without an integer conversion, so that a loop of roundings can run on
// vector registers: the rounding runs several times per weather point.
// Below 2^52, adding and then subtracting 2^52 rounds the magnitude to an
// integer (halves to even), exactly; stepping back where that went up gives
// the truncation, and the fraction beside it is exact too; a half or more
// rounds up. The sign is put back last, so a negative value that rounds to
// zero gives -0.0. From 2^52 on every double is an integer: NaN, the
// infinities and large values come out as x + 0.0, which is x for all of
// them, except that a signalling NaN comes out quiet, as the library's round
// returns it.
inline double round_half_away(double x) noexcept {
    constexpr double kIntegerFrom = 0x1p52;
    const double magnitude = std::fabs(x);
    const double nearest = (magnitude + kIntegerFrom) - kIntegerFrom;
    const double whole = nearest > magnitude ? nearest - 1.0 : nearest;
    const double rounded = magnitude - whole >= 0.5 ? whole + 1.0 : whole;
    return magnitude < kIntegerFrom ? std::copysign(rounded, x) : x + 0.0;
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
