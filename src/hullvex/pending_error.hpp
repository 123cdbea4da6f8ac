// The binding's error value. Binding and conversion code returns one of
// these instead of raising; only the entry wrapper puts it into the
// interpreter. A described error makes no Python object until it is raised,
// so building one on a failure path is cheap and cannot itself fail.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "hullvex/fatal.hpp"
#include "pyshared/ref.hpp"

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
[[noreturn]] void interpreter_object_failure();

// A stop raised by the binding itself. It ends the work as a model stop does
// but writes no report line: that line tells where the model refused its
// input, and the binding's own stops are either a model stop coming back
// through Python code (already reported where it happened) or a failure
// whose interpreter exception has already been printed.
class BindingStop {
public:
    // A fixed text: throwing needs no memory.
    explicit BindingStop(const char* message) noexcept : literal_(message) {}
    explicit BindingStop(Text message) noexcept : text_(std::move(message)) {}

    std::string_view message() const noexcept {
        return literal_ != nullptr ? std::string_view(literal_) : std::string_view(text_);
    }

private:
    const char* literal_ = nullptr;
    Text text_;
};

}  // namespace hullvex::binding
