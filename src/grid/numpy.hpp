// The one place that includes the interpreter's and numpy's headers, so
// that every file of the grid module sees the same configuration of them.
// The array and ufunc API tables are filled once by module.cpp; the other
// files use them.
#pragma once

#include "pyshared/python.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL hullvex_grid_array_api
#define PY_UFUNC_UNIQUE_SYMBOL hullvex_grid_ufunc_api
#ifndef HULLVEX_GRID_IMPORTS_NUMPY
#define NO_IMPORT_ARRAY
#define NO_IMPORT_UFUNC
#endif
#include <numpy/ndarraytypes.h>
#include <numpy/npy_math.h>
#include <numpy/ufuncobject.h>
