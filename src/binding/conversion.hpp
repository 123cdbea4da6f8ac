// Converting bound arguments to the model's native types, and back.
#pragma once

#include <cstdint>

#include "binding/pending_error.hpp"

namespace hullvex::binding {

Result<double> to_double_slow(PyObject* object);

// An exact float is read directly, without calling into the interpreter;
// everything else goes through the interpreter's own float conversion.
inline Result<double> to_double(PyObject* object) {
    if (PyFloat_CheckExact(object)) [[likely]] return PyFloat_AS_DOUBLE(object);
    return to_double_slow(object);
}

// Integers, booleans and objects with __index__, within the signed 32-bit
// range.
Result<std::int32_t> to_int32(PyObject* object);

// Only True/False and numpy's booleans: an integer is not a loading
// condition.
Result<bool> to_bool(PyObject* object);

// A conversion's plain TypeError gets the parameter's name in front; every
// other error is passed on as the interpreter raised it.
[[gnu::cold]] PendingError name_argument_error(const char* parameter, PendingError error);

template <class T>
inline Result<T> with_parameter_name(Result<T> result, const char* parameter) {
    if (result.ok()) [[likely]] return result;
    return name_argument_error(parameter, std::move(result.error()));
}

// A new float for the result; failing to make one is a stop.
OwnedRef new_float(double value);

}  // namespace hullvex::binding
