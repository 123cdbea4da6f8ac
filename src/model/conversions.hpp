// From forecast fields to the model's weather inputs: wind components to a
// speed and the direction the wind comes from, a speed to its Beaufort
// number, a direction to one relative to the ship's course. The grid's
// ufuncs and the voyage core both call these, so that both give the same
// bits; the manual's grid page writes each formula out.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace hullvex::model {

// The WMO Beaufort scale by the lower bound of each number from 1 to 12, in
// m/s: a speed's number is the count of bounds it reaches.
inline constexpr std::array<double, 12> kBeaufortLowerBounds{
    0.3, 1.6, 3.4, 5.5, 8.0, 10.8, 13.9, 17.2, 20.8, 24.5, 28.5, 32.7};

// What NaN and negative speeds get: a number the model refuses, so that a
// speed change made from it is NaN rather than that of a calm.
inline constexpr std::int8_t kNoBeaufortNumber = -1;

// Counted without a branch, so that a loop over speeds runs on vector
// registers; -0.0 is a speed of zero.
inline std::int8_t beaufort_number(double wind_speed) noexcept {
    int reached = 0;
    for (double bound : kBeaufortLowerBounds) reached += static_cast<int>(wind_speed >= bound);
    return wind_speed >= 0.0 ? static_cast<std::int8_t>(reached) : kNoBeaufortNumber;
}

inline constexpr double kFullTurn = 360.0;
inline constexpr double kHalfTurn = 180.0;
inline constexpr double kDegreesPerRadian = 180.0 / std::numbers::pi;

// fmod(angle, 360), exact, with the sign of the angle. Below a full turn
// fmod gives the angle itself, so only larger angles, infinities and NaN
// reach the library: directions from a forecast never do.
inline double reduce_to_turn(double angle) noexcept {
    return std::fabs(angle) < kFullTurn ? angle : std::fmod(angle, kFullTurn);
}

// The angle between the course and the direction the weather comes from,
// 0 (from ahead) to 180 (from astern). Each angle is reduced on its own, so
// that huge angles keep their degrees; their difference (below 720 in
// magnitude) is the only rounding, and reducing it again, taking its
// magnitude and 360 - d above 180 (both within a factor of two of each
// other) are exact. Infinities and NaN give NaN; the result is never -0.0.
inline double relative_direction(double course, double from_direction) noexcept {
    const double difference = reduce_to_turn(course) - reduce_to_turn(from_direction);
    const double apart = std::fabs(reduce_to_turn(difference));
    return apart > kHalfTurn ? kFullTurn - apart : apart;
}

// Degrees clockwise from north that the wind comes from, in [0, 360), from
// the components it blows towards (eastward u, northward v). A calm, both
// components zero of either sign, is 0, as a northerly is; atan2 alone
// would make it 0 or 180 by the signs of the zeros. Within 2^-45 degrees
// below north, adding 360 rounds to 360 itself, which is north again.
inline double wind_from_direction(double u, double v) noexcept {
    if (u == 0.0 && v == 0.0) return 0.0;
    const double degrees = std::atan2(-u, -v) * kDegreesPerRadian;  // -180 ... 180
    const double turned = degrees < 0.0 ? degrees + kFullTurn : std::fabs(degrees);
    return turned == kFullTurn ? 0.0 : turned;
}

// Written out rather than hypot, whose bits differ from one C library to
// the next; finite components beyond about 1.3e154 m/s overflow to infinity.
inline double wind_speed(double u, double v) noexcept { return std::sqrt(u * u + v * v); }

}  // namespace hullvex::model
