#include "hullvex/arguments.hpp"

#include <charconv>
#include <optional>

#include "hullvex/object_text.hpp"

namespace hullvex::binding {
namespace {

// Binding has three ways to fail and reports the first it meets, in this
// order: too many positional arguments, then the first bad keyword in call
// order, then the missing parameters all at once.
//   1. Copy the positional arguments into the first slots.
//   2. Place each keyword by exact byte comparison of its UTF-8 name.
//   3. List the required slots still empty.

Text full_name(const ParameterList& parameters) {
    Text name(parameters.class_name.data(), parameters.class_name.size());
    name.append(".").append(parameters.operation_name.data(), parameters.operation_name.size());
    name.append("()");
    return name;
}

Text decimal(std::size_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return Text(digits, end);
}

[[gnu::cold, gnu::noinline]] PendingError too_many_positional(const ParameterList& parameters,
                                                              Py_ssize_t given) {
    Text message = full_name(parameters);
    message.append(" takes ").append(decimal(parameters.names.size()));
    message.append(" positional arguments but ").append(decimal(static_cast<std::size_t>(given)));
    message.append(" were given");
    return PendingError::described(PyExc_TypeError, std::move(message));
}

[[gnu::cold, gnu::noinline]] PendingError multiple_values(const ParameterList& parameters,
                                                          std::string_view name) {
    Text message = full_name(parameters);
    message.append(" got multiple values for argument '").append(name.data(), name.size());
    message.append("'");
    return PendingError::described(PyExc_TypeError, std::move(message));
}

[[gnu::cold, gnu::noinline]] PendingError unexpected_keyword(const ParameterList& parameters,
                                                             PyObject* name) {
    Text message = full_name(parameters);
    message.append(" got an unexpected keyword argument '").append(object_text(name));
    message.append("'");
    return PendingError::described(PyExc_TypeError, std::move(message));
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'
[[gnu::cold, gnu::noinline]] PendingError missing_arguments(const ParameterList& parameters,
                                                            std::span<PyObject* const> slots) {
    std::size_t count = 0;
    for (PyObject* slot : slots) count += slot == nullptr ? 1 : 0;

    Text message = full_name(parameters);
    message.append(" missing ").append(decimal(count)).append(" required positional ");
    message.append(count == 1 ? "argument: " : "arguments: ");
    std::size_t listed = 0;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i] != nullptr) continue;
        if (listed > 0) {
            if (count > 2) message.append(",");
            message.append(listed + 1 == count ? " and " : " ");
        }
        message.append("'").append(parameters.names[i].data(), parameters.names[i].size());
        message.append("'");
        ++listed;
    }
    return PendingError::described(PyExc_TypeError, std::move(message));
}

std::optional<std::size_t> parameter_index(const ParameterList& parameters,
                                           std::string_view name) {
    for (std::size_t i = 0; i < parameters.names.size(); ++i) {
        if (parameters.names[i] == name) return i;
    }
    return std::nullopt;
}

// Makes the interned names that are still missing. Failing to make one (the
// interpreter out of memory) costs only speed: that name is matched by text.
void intern_names(const ParameterList& parameters) {
    for (std::size_t i = 0; i < parameters.interned.size(); ++i) {
        if (parameters.interned[i]) continue;
        const std::string_view name = parameters.names[i];
        PyObject* made =
            PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
        if (made == nullptr) {
            discard_error();
            continue;
        }
        PyUnicode_InternInPlace(&made);
        parameters.interned[i].keep(OwnedRef::steal(made));
    }
}

// The parameter whose interned name is this very object, if any.
std::optional<std::size_t> interned_index(const ParameterList& parameters, PyObject* name) {
    for (std::size_t i = 0; i < parameters.interned.size(); ++i) {
        if (parameters.interned[i].get() == name) return i;
    }
    return std::nullopt;
}

// Step 2 for one keyword. A name without UTF-8 text (not a string, or with
// unpaired surrogates) names no parameter. A name equal to a parameter's
// interned name object has that parameter's text, so it needs no comparison.
MaybeError place_keyword(const ParameterList& parameters, PyObject* name, PyObject* value,
                         std::span<PyObject*> slots) {
    std::optional<std::size_t> index = interned_index(parameters, name);
    if (!index) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
        if (utf8 == nullptr) {
            if (PyErr_Occurred()) discard_error();
            return unexpected_keyword(parameters, name);
        }
        index = parameter_index(parameters, std::string_view(utf8, static_cast<std::size_t>(size)));
        if (!index) return unexpected_keyword(parameters, name);
    }
    if (slots[*index] != nullptr) return multiple_values(parameters, parameters.names[*index]);
    slots[*index] = value;
    return std::nullopt;
}

// Steps 1 and 3 around the keywords, shared by both conventions.
MaybeError place_positional(const ParameterList& parameters, PyObject* const* arguments,
                            Py_ssize_t positional, std::span<PyObject*> slots) {
    if (positional > static_cast<Py_ssize_t>(slots.size())) {
        return too_many_positional(parameters, positional);
    }
    for (Py_ssize_t i = 0; i < positional; ++i) slots[static_cast<std::size_t>(i)] = arguments[i];
    return std::nullopt;
}

MaybeError check_complete(const ParameterList& parameters, std::span<PyObject*> slots) {
    for (PyObject* slot : slots) {
        if (slot == nullptr) return missing_arguments(parameters, slots);
    }
    return std::nullopt;
}

}  // namespace

MaybeError bind_vector_slow(const ParameterList& parameters, PyObject* const* arguments,
                            Py_ssize_t positional, PyObject* keyword_names,
                            std::span<PyObject*> slots) {
    if (MaybeError error = place_positional(parameters, arguments, positional, slots)) return error;
    if (keyword_names != nullptr) {
        intern_names(parameters);
        const Py_ssize_t keywords = PyTuple_GET_SIZE(keyword_names);
        for (Py_ssize_t i = 0; i < keywords; ++i) {
            MaybeError error = place_keyword(parameters, PyTuple_GET_ITEM(keyword_names, i),
                                             arguments[positional + i], slots);
            if (error) return error;
        }
    }
    return check_complete(parameters, slots);
}

MaybeError bind_tuple_slow(const ParameterList& parameters, PyObject* arguments,
                           PyObject* keywords, std::span<PyObject*> slots) {
    for (PyObject*& slot : slots) slot = nullptr;
    MaybeError error = place_positional(parameters, PySequence_Fast_ITEMS(arguments),
                                        PyTuple_GET_SIZE(arguments), slots);
    if (error) return error;
    if (keywords != nullptr) {
        intern_names(parameters);
        Py_ssize_t position = 0;
        PyObject* name = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(keywords, &position, &name, &value)) {
            if (MaybeError keyword_error = place_keyword(parameters, name, value, slots)) {
                return keyword_error;
            }
        }
    }
    return check_complete(parameters, slots);
}

}  // namespace hullvex::binding
