// Binding call arguments to named parameters. Every parameter may be given by
// position or by keyword and every one is required, so a description is just
// the names. The slots hold borrowed references: the caller keeps the
// arguments alive for the whole call.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "hullvex/pending_error.hpp"

namespace hullvex::binding {

struct ParameterList {
    std::string_view class_name;
    std::string_view operation_name;
    std::span<const std::string_view> names;
    // The same names as interned strings, made on the first call that passes
    // keywords and kept for the process. The compiler interns the keyword
    // names written in a call, so a keyword is nearly always one of these
    // very objects and is placed without looking at its text; any other name
    // object is compared by text as before.
    std::span<ProcessRef> interned;
};

template <std::size_t N>
using Slots = std::array<PyObject*, N>;

// The vector calling convention: positional arguments, then the values of
// the keyword names in the same array.
MaybeError bind_vector_slow(const ParameterList& parameters, PyObject* const* arguments,
                            Py_ssize_t positional, PyObject* keyword_names,
                            std::span<PyObject*> slots);

// Every parameter given exactly once, the keywords by their interned names:
// then the slots are filled without the general binder. Anything else (a
// name object that is not interned, a repeated parameter, too few or too
// many arguments, the names not interned yet) answers false before touching
// anything but the slots, and the general binder starts over.
template <std::size_t N>
inline bool bind_vector_interned(const ParameterList& parameters, PyObject* const* arguments,
                                 Py_ssize_t positional, PyObject* keyword_names,
                                 Slots<N>& slots) {
    const Py_ssize_t keywords = PyTuple_GET_SIZE(keyword_names);
    if (positional < 0 || positional + keywords != static_cast<Py_ssize_t>(N)) return false;
    slots.fill(nullptr);
    for (Py_ssize_t i = 0; i < positional; ++i) slots[static_cast<std::size_t>(i)] = arguments[i];
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* name = PyTuple_GET_ITEM(keyword_names, k);
        std::size_t index = 0;
        while (index < N && parameters.interned[index].get() != name) ++index;
        if (index == N || slots[index] != nullptr) return false;
        slots[index] = arguments[positional + k];
    }
    // N arguments in N distinct slots: all are filled.
    return true;
}

// Binding leaves the arguments in parameter order in `bound`. A call that
// gives every argument by position is bound to the caller's own array,
// nothing copied; any other call fills `slots` and points `bound` at them.
// Reading the arguments where they already are, rather than from a copy on
// the stack, is measurably faster for the short methods.
template <std::size_t N>
inline MaybeError bind_vector(const ParameterList& parameters, PyObject* const* arguments,
                              Py_ssize_t positional, PyObject* keyword_names, Slots<N>& slots,
                              PyObject* const*& bound) {
    // The common call: every argument by position and nothing else.
    if (keyword_names == nullptr && positional == static_cast<Py_ssize_t>(N)) [[likely]] {
        bound = arguments;
        return std::nullopt;
    }
    bound = slots.data();
    if (keyword_names != nullptr &&
        bind_vector_interned(parameters, arguments, positional, keyword_names, slots)) {
        return std::nullopt;
    }
    slots.fill(nullptr);
    return bind_vector_slow(parameters, arguments, positional, keyword_names, slots);
}

// The tuple-and-dictionary convention of the constructor slot, for calls
// other than every argument by position (which the constructor reads from
// the tuple itself).
MaybeError bind_tuple_slow(const ParameterList& parameters, PyObject* arguments,
                           PyObject* keywords, std::span<PyObject*> slots);

}  // namespace hullvex::binding
