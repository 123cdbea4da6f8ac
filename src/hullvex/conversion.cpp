#include "hullvex/conversion.hpp"

#include <limits>
#include <string_view>

#include "hullvex/object_text.hpp"

namespace hullvex::binding {
namespace {

constexpr const char kIntegerOutOfRange[] = "out of range integral type conversion attempted";

// Made once and kept: looked up on every numpy boolean.
PyObject* module_attribute_name() {
    static ProcessRef name;
    if (!name) {
        PyObject* made = PyUnicode_InternFromString("__module__");
        if (made == nullptr) interpreter_object_failure();
        name.keep(OwnedRef::steal(made));
    }
    return name.get();
}

bool utf8_equals(PyObject* string, std::string_view expected) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(string, &size);
    if (utf8 == nullptr) {
        discard_error();
        return false;
    }
    return std::string_view(utf8, static_cast<std::size_t>(size)) == expected;
}

// numpy's booleans are recognised by name, without importing numpy: the type
// lives in module "numpy" and is called "bool_" (before numpy 2) or "bool".
bool is_numpy_bool(PyTypeObject* type) {
    // Looking up __module__ can run Python code (a metaclass's), which can
    // reassign the object's __class__ and so drop the type's last reference.
    const OwnedRef held = OwnedRef::borrow(reinterpret_cast<PyObject*>(type));
    OwnedRef module =
        OwnedRef::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), module_attribute_name()));
    if (!module) {
        discard_error();
        return false;
    }
    if (!PyUnicode_Check(module.get()) || !utf8_equals(module.get(), "numpy")) return false;

    OwnedRef name = OwnedRef::steal(PyType_GetName(type));
    if (!name) {
        discard_error();
        return false;
    }
    return utf8_equals(name.get(), "bool_") || utf8_equals(name.get(), "bool");
}

Result<bool> numpy_bool_value(PyObject* object) {
    PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
    if (number == nullptr || number->nb_bool == nullptr) {
        Text message("object of type '");
        message.append(object_text(reinterpret_cast<PyObject*>(Py_TYPE(object))));
        message.append("' does not define a '__bool__' conversion");
        return PendingError::described(PyExc_TypeError, std::move(message));
    }
    switch (number->nb_bool(object)) {
        case 0:
            return false;
        case 1:
            return true;
        default:
            return fetch();
    }
}

// The rest of the integer conversion once PyLong_AsLong has answered.
Result<std::int32_t> int32_from_long(long value) {
    if (value == -1) {
        if (MaybeError error = take()) return std::move(*error);
    }
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        return PendingError::described(PyExc_OverflowError, Text(kIntegerOutOfRange));
    }
    return static_cast<std::int32_t>(value);
}

template <class T>
MaybeError assign(Result<T> result, T& value) {
    if (!result.ok()) return std::move(result.error());
    value = result.value();
    return std::nullopt;
}

}  // namespace

Result<double> to_double_slow(PyObject* object) {
    const double value = PyFloat_AsDouble(object);
    if (value != -1.0) return value;
    if (MaybeError error = take()) return std::move(*error);
    return value;
}

Result<std::int32_t> to_int32(PyObject* object) { return int32_from_long(PyLong_AsLong(object)); }

Result<bool> to_bool(PyObject* object) {
    if (PyBool_Check(object)) [[likely]] return object == Py_True;
    if (is_numpy_bool(Py_TYPE(object))) return numpy_bool_value(object);
    return PendingError::described(PyExc_TypeError, type_mismatch_message(Py_TYPE(object), "PyBool"));
}

MaybeError convert_double_slow(PyObject* object, const char* parameter, double& value) {
    return assign(with_parameter_name(to_double_slow(object), parameter), value);
}

MaybeError convert_int32_slow(long converted, const char* parameter, std::int32_t& value) {
    return assign(with_parameter_name(int32_from_long(converted), parameter), value);
}

MaybeError convert_bool_slow(PyObject* object, const char* parameter, bool& value) {
    return assign(with_parameter_name(to_bool(object), parameter), value);
}

PendingError name_argument_error(const char* parameter, PendingError error) {
    OwnedRef exception = std::move(error).materialise();
    if (Py_TYPE(exception.get()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        return PendingError::captured(std::move(exception));
    }
    Text message("argument '");
    message.append(parameter).append("': ").append(object_text(exception.get()));
    OwnedRef named = PendingError::described(PyExc_TypeError, std::move(message)).materialise();
    // Only the cause carries over: the original exception is replaced, not
    // chained, exactly as if the named one had been raised in its place.
    PyException_SetCause(named.get(), PyException_GetCause(exception.get()));
    return PendingError::captured(std::move(named));
}

void new_float_failed() { interpreter_object_failure(); }

}  // namespace hullvex::binding
