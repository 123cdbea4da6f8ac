// The element loops behind hullvex_grid.speed_change, one per pair of types
// that the weather arrives in (the angles and heights, and the Beaufort
// number's integer type), and the dtypes of each loop.
#pragma once

#include <array>
#include <cstddef>

#include "grid/numpy.hpp"

namespace hullvex::grid {

// The ufunc's operands, in the order of its arguments.
enum Operand : std::size_t {
    kDisplacement,
    kLength,
    kBreadth,
    kDraught,
    kSpeedKts,
    kLaden,
    kWindBeta,
    kWindScale,
    kWaveHeight,
    kWaveBeta,
    kResult,
    kOperands
};

inline constexpr int kInputs = 10;
inline constexpr int kOutputs = 1;
static_assert(kInputs + kOutputs == kOperands);

// numpy's own resolution tries the loops in order and takes the first into
// which every input casts safely: always one of the first kWideLoops
// (float64 weather with an int64 or a uint64 Beaufort number), since every
// real casts safely to float64 and every integer to one of those two. The
// loops after them, for narrower weather types, are chosen only by
// resolve_weather_types, and only for operands of exactly their types.
inline constexpr std::size_t kWideLoops = 2;
inline constexpr std::size_t kLoops = 16;

// numpy keeps these pointers for the life of the ufunc, so they are static
// and never written.
extern const std::array<PyUFuncGenericFunction, kLoops> kLoopFunctions;
extern const char* const kLoopTypes;  // kOperands dtypes per loop
extern const std::array<void*, kLoops> kLoopData;

}  // namespace hullvex::grid
