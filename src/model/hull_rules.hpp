// The rules that construction and setup share: block-coefficient snapping,
// the coefficient table, the Froude-number rule and the speed-reduction rule.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

#include "model/rounding.hpp"
#include "model/stop.hpp"

namespace hullvex::model {

struct SpeedReductionRow {
    double a;
    double b;
    double c;
};

struct BlockCoefficientRow {
    double cb;
    SpeedReductionRow laden;
    SpeedReductionRow ballast;
};

// The standard block coefficients, in the order snapping and lookup try them.
// The laden row for 0.75 breaks the trend of its neighbours; that is the
// published data, not a typo.
inline constexpr std::array<BlockCoefficientRow, 7> kCoefficientTable{{
    {0.55, {1.7, -1.4, -7.4}, {1.7, -1.4, -7.4}},
    {0.6, {2.2, -2.5, -9.7}, {2.2, -2.5, -9.7}},
    {0.65, {2.6, -3.7, -11.6}, {2.6, -3.7, -11.6}},
    {0.7, {3.1, -5.3, -12.4}, {3.1, -5.3, -12.4}},
    {0.75, {2.4, -10.6, -9.5}, {2.6, -12.5, -12.0}},
    {0.8, {2.6, -13.1, -15.1}, {3.0, -16.3, -18.0}},
    {0.85, {3.1, -18.7, -25.0}, {3.4, -20.9, -28.0}},
}};

inline constexpr double kStandardGravity = 9.80665;

// Raw block coefficient: displacement / ((length x breadth) x draught).
double raw_block_coefficient(double displacement, double length, double breadth,
                             double draught) noexcept;

// Nearest table value, with a 1e-9 band in which several rows count as
// equally near and the even-hundredths row wins. Returns 0.0 when no row
// qualifies (a NaN or infinite raw value).
double snap_block_coefficient(double raw) noexcept;

// The rules below run on every setup and construction; they are defined here
// so that those operations can inline them.
inline constexpr double kFroudeMin = 0.05;
inline constexpr double kFroudeMax = 0.35;

// The row whose cb equals the given value exactly, from the laden or the
// ballast columns; null when there is none.
inline const SpeedReductionRow* find_coefficient_row(double cb, bool laden) noexcept {
    for (const BlockCoefficientRow& row : kCoefficientTable) {
        if (row.cb == cb) return laden ? &row.laden : &row.ballast;
    }
    return nullptr;
}

// The same row; throws Stop "无效的方形系数" when there is none.
inline const SpeedReductionRow& coefficient_row(double cb, bool laden) {
    const SpeedReductionRow* row = find_coefficient_row(cb, laden);
    if (row == nullptr) throw Stop(kInvalidBlockCoefficient);
    return *row;
}

// speed_ms / sqrt(g x length), rounded to three decimals, clamped to
// 0.05 ... 0.35. NaN stays NaN.
inline double froude_number(double speed_ms, double length) noexcept {
    const double quotient = speed_ms / std::sqrt(kStandardGravity * length);
    double fr = round_to_scale(quotient, 1000.0);
    if (fr < kFroudeMin) fr = kFroudeMin;
    if (fr > kFroudeMax) fr = kFroudeMax;
    return fr;
}

// (a + b x fr) + (fr x fr) x c, grouped exactly so.
inline double speed_reduction(const SpeedReductionRow& row, double fr) noexcept {
    const double linear = row.b * fr + row.a;
    const double quadratic = (fr * fr) * row.c;
    return linear + quadratic;
}

// knots x 1852 / 3600, multiplication first.
inline double knots_to_metres_per_second(double speed_kts) noexcept {
    return (speed_kts * 1852.0) / 3600.0;
}

}  // namespace hullvex::model
