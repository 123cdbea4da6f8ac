// The one place that includes the interpreter's and numpy's headers, so
// that every binding file of hullvex_voyage sees the same configuration of
// them. The array API table is filled once by module.cpp; the other files
// use it.
#pragma once

#include "pyshared/python.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL hullvex_voyage_array_api
#ifndef HULLVEX_VOYAGE_IMPORTS_NUMPY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
