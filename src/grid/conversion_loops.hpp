// The conversions of forecast fields into the model's weather inputs, as
// ufuncs of hullvex_grid: their element loops, dtypes and docstrings, which
// module.cpp hands to numpy.
#pragma once

#include <array>

#include "grid/numpy.hpp"

namespace hullvex::grid {

// What PyUFunc_FromFuncAndData needs for one ufunc. numpy keeps the
// pointers for the life of the ufunc, so they point at static tables that
// are never written.
struct ConversionUfunc {
    const char* name;
    const char* doc;
    int inputs;
    int loops;
    PyUFuncGenericFunction const* functions;
    void* const* data;
    const char* types;  // inputs + 1 dtypes per loop
};

extern const std::array<ConversionUfunc, 4> kConversionUfuncs;

}  // namespace hullvex::grid
