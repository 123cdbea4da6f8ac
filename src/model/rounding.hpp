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

// The same bits once more, for code built for processors that truncate in
// one instruction (SSE4.1 and later, so every AVX2 processor): four
// operations instead of a dozen. Adding the largest double below one half,
// with the sign of x, carries a magnitude across the next integer exactly
// when its fraction is a half or more: a fraction of exactly one half gives
// n + 1 - 2^-54, which rounds to n + 1 (the step between doubles is wider
// there), a fraction below it stays below n + 1, and from 2^52 on, where
// every double is an integer, the sum rounds back to x itself. Truncation
// keeps the sign, so a negative value that rounds to zero gives -0.0; NaN
// and the infinities pass unchanged, a signalling NaN quieted. Without such
// an instruction std::trunc is a library call: use round_half_away there.
inline double round_half_away_by_truncation(double x) noexcept {
    constexpr double kBelowHalf = 0x1.fffffffffffffp-2;
    return std::trunc(x + std::copysign(kBelowHalf, x));
}

// A rounding with round_half_away's bits, as the model's rounded steps take
// it: round_half_away by default, round_half_away_by_truncation in the
// grid's AVX2 passes.
using Rounding = double (*)(double) noexcept;

// Multiply by the double 10^n, round, divide by the same double. The scale is
// passed as that double (1000.0, 100000.0, ...) so no power is computed.
template <Rounding round = round_half_away>
inline double round_to_scale(double x, double scale) noexcept {
    return round(x * scale) / scale;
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
