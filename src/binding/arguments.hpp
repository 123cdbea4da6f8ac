// Binding call arguments to named parameters. Every parameter may be given by
// position or by keyword and every one is required, so a description is just
// the names. The slots hold borrowed references: the caller keeps the
// arguments alive for the whole call.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "binding/pending_error.hpp"

namespace hullvex::binding {

struct ParameterList {
    std::string_view class_name;
    std::string_view operation_name;
    std::span<const std::string_view> names;
};

template <std::size_t N>
using Slots = std::array<PyObject*, N>;

// The vector calling convention: positional arguments, then the values of
// the keyword names in the same array.
MaybeError bind_vector_slow(const ParameterList& parameters, PyObject* const* arguments,
                            Py_ssize_t positional, PyObject* keyword_names,
                            std::span<PyObject*> slots);

template <std::size_t N>
inline MaybeError bind_vector(const ParameterList& parameters, PyObject* const* arguments,
                              Py_ssize_t positional, PyObject* keyword_names,
                              Slots<N>& slots) {
    // The common call: every argument by position and nothing else.
    if (keyword_names == nullptr && positional == static_cast<Py_ssize_t>(N)) [[likely]] {
        for (std::size_t i = 0; i < N; ++i) slots[i] = arguments[i];
        return std::nullopt;
    }
    slots.fill(nullptr);
    return bind_vector_slow(parameters, arguments, positional, keyword_names, slots);
}

// The tuple-and-dictionary convention of the constructor slot.
MaybeError bind_tuple(const ParameterList& parameters, PyObject* arguments,
                      PyObject* keywords, std::span<PyObject*> slots);

}  // namespace hullvex::binding
