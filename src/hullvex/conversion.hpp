// Converting bound arguments to the model's native types, and back.
#pragma once

#include <cstdint>
#include <limits>

#include "hullvex/pending_error.hpp"

namespace hullvex::binding {

// The interpreter's own float conversion, for everything but an exact float
// (which convert() below reads directly).
Result<double> to_double_slow(PyObject* object);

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

// Argument conversion as the entry points use it: the native value goes into
// `value`, or the error to report comes back, already named after the
// parameter. The types that arrive in practice (an exact float, an int, a
// bool) are converted inline without building a Result; everything else
// takes the general conversions above.
[[gnu::cold]] MaybeError convert_double_slow(PyObject* object, const char* parameter,
                                             double& value);
[[gnu::cold]] MaybeError convert_int32_slow(long converted, const char* parameter,
                                            std::int32_t& value);
[[gnu::cold]] MaybeError convert_bool_slow(PyObject* object, const char* parameter,
                                           bool& value);

// The values that need no conversion call: an exact float, and an exact int
// of one digit (below 2^30 in magnitude, so always within the 32-bit range),
// whose value is the one PyLong_AsLong would return. They run no Python
// code and raise nothing: false only says that convert() must do the work.
inline bool is_exact_double(PyObject* object) noexcept { return PyFloat_CheckExact(object); }

inline bool is_exact_int32(PyObject* object) noexcept {
    return PyLong_CheckExact(object) &&
           PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(object));
}

inline double exact_double(PyObject* object) noexcept { return PyFloat_AS_DOUBLE(object); }

inline std::int32_t exact_int32(PyObject* object) noexcept {
    return static_cast<std::int32_t>(
        PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(object)));
}

inline MaybeError convert(PyObject* object, const char* parameter, double& value) {
    if (is_exact_double(object)) [[likely]] {
        value = exact_double(object);
        return std::nullopt;
    }
    return convert_double_slow(object, parameter, value);
}

inline MaybeError convert(PyObject* object, const char* parameter, std::int32_t& value) {
    // Everything but an exact one-digit int, bool and __index__ included,
    // takes PyLong_AsLong and its messages.
    if (is_exact_int32(object)) [[likely]] {
        value = exact_int32(object);
        return std::nullopt;
    }
    const long converted = PyLong_AsLong(object);
    // -1 is either the value or an error; the slow path tells which.
    if (converted != -1 && converted >= std::numeric_limits<std::int32_t>::min() &&
        converted <= std::numeric_limits<std::int32_t>::max()) [[likely]] {
        value = static_cast<std::int32_t>(converted);
        return std::nullopt;
    }
    return convert_int32_slow(converted, parameter, value);
}

inline MaybeError convert(PyObject* object, const char* parameter, bool& value) {
    if (PyBool_Check(object)) [[likely]] {
        value = object == Py_True;
        return std::nullopt;
    }
    return convert_bool_slow(object, parameter, value);
}

[[gnu::cold, noreturn]] void new_float_failed();

// A new float for the result; failing to make one is a stop.
inline OwnedRef new_float(double value) {
    PyObject* result = PyFloat_FromDouble(value);
    if (result == nullptr) [[unlikely]] new_float_failed();
    return OwnedRef::steal(result);
}

}  // namespace hullvex::binding
