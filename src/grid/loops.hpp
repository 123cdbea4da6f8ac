// The element loops behind hullvex_grid.speed_change, one per integer type
// that the Beaufort number arrives in, and the dtypes of each loop.
#pragma once

#include <array>
#include <cstddef>

#include "grid/numpy.hpp"

namespace hullvex::grid {

inline constexpr int kInputs = 10;
inline constexpr int kOutputs = 1;
inline constexpr std::size_t kLoops = 2;

// numpy keeps these pointers for the life of the ufunc, so they are static
// and never written.
extern PyUFuncGenericFunction const kLoopFunctions[kLoops];
extern const char* const kLoopTypes;  // kInputs + kOutputs dtypes per loop
extern void* const kLoopData[kLoops];

}  // namespace hullvex::grid
