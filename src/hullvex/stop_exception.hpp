// The one exception type that carries stops to Python. It derives from
// BaseException, not Exception, so that `except Exception` does not swallow
// a stop; it is made on first need and kept for the life of the process.
#pragma once

#include "pyshared/python.hpp"

namespace hullvex::binding {

PyObject* stop_exception_type();

// Whether the type is the stop type, without making it: no described error
// of the stop type can exist before the type does.
bool is_stop_exception_type(PyObject* type) noexcept;

}  // namespace hullvex::binding
