// The binding's error value. Binding and conversion code returns one of
// these instead of raising; only the entry wrapper puts it into the
// interpreter. A described error makes no Python object until it is raised,
// so building one on a failure path is cheap and cannot itself fail.
#pragma once

#include <optional>
#include <source_location>
#include <string_view>
#include <utility>
#include <variant>

#include "binding/fatal.hpp"
#include "binding/ref.hpp"

namespace hullvex::binding {

class PendingError {
public:
    // An exception type (borrowed here, kept as a new reference) and the
    // UTF-8 text that becomes its only argument.
    static PendingError described(PyObject* type, Text message);
    // An exception object already made, kept as it is: same object, same
    // traceback, cause and context.
    static PendingError captured(OwnedRef exception) noexcept;

    // Makes it the interpreter's current exception.
    void raise() &&;
    // Turns it into an exception object without leaving it set.
    OwnedRef materialise() &&;

private:
    PendingError(OwnedRef object, Text message, bool is_captured) noexcept
        : object_(std::move(object)), message_(std::move(message)), captured_(is_captured) {}

    OwnedRef object_;
    Text message_;
    bool captured_;
};

using MaybeError = std::optional<PendingError>;

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) noexcept(std::is_nothrow_move_constructible_v<T>)
        : state_(std::in_place_index<0>, std::move(value)) {}
    Result(PendingError error) noexcept : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    T& value() noexcept { return *std::get_if<0>(&state_); }
    PendingError& error() noexcept { return *std::get_if<1>(&state_); }

private:
    std::variant<T, PendingError> state_;
};

// Takes the interpreter's current exception, clearing it; nothing when none
// is set. A stop that went out to Python code and comes back this way is
// resumed as a stop (it throws) instead of being handed on as an error.
MaybeError take();
// Taking where a failure is certain: a missing exception is itself reported.
PendingError fetch();
// Takes and drops the current exception, for lookups whose failure only
// means "no".
void discard_error();

// The interpreter could not make an object the binding cannot do without:
// print its exception and stop with "Python API call failed".
[[noreturn]] void interpreter_object_failure(
    std::source_location where = std::source_location::current());

// A stop raised by the binding itself whose message is made at run time.
class TextStop {
public:
    TextStop(Text message, std::source_location where = std::source_location::current())
        : message_(std::move(message)), where_(where) {}
    const Text& message() const noexcept { return message_; }
    const std::source_location& where() const noexcept { return where_; }

private:
    Text message_;
    std::source_location where_;
};

}  // namespace hullvex::binding
