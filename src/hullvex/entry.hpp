// The entry wrapper: every call from the interpreter runs its work through
// run_entry, which turns every outcome into the C-API contract (a new
// reference, or null with exactly one exception set) and is the only place
// that catches C++ exceptions.
//
//   1. Run the work under a capture of stops.
//   2. A result is returned as the new reference it is.
//   3. A pending error is raised and null returned.
//   4. A stop is raised as the stop exception type with its message, and
//      null returned; a model stop is first reported on stderr. By then the
//      work's frames, and every borrow and reference they held, are gone.
//   5. Anything that escapes steps 1 to 4 (a stop while raising, a broken
//      invariant) ends the process with a report: unwinding into the
//      interpreter's C frames is never an option.
//
// The one unwinding that is not ours to stop is the forced unwind with
// which the C library ends a thread (the interpreter does this at exit to a
// daemon thread that asks for the GIL back). It is let through every
// catch-all, and nothing on its way is noexcept: swallowing it aborts the
// process, and a noexcept frame turns it into std::terminate. The frames it
// passes release nothing into the interpreter (ref.hpp).
#pragma once

#include <source_location>
#include <utility>
#include <variant>

#include "hullvex/pending_error.hpp"
#include "model/stop.hpp"
#include "pyshared/forced_unwind.hpp"

namespace hullvex::binding {

struct CaughtStop {
    Text message;
};

using Outcome = std::variant<OwnedRef, PendingError, CaughtStop>;

using pyshared::rethrow_forced_unwind;

[[gnu::cold]] void report_stop(const std::source_location& where, std::string_view message);
[[gnu::cold, noreturn]] void abort_uncaught(std::string_view what) noexcept;
[[gnu::cold]] void raise_stop(Text message);
// Handing the outcome to the interpreter: steps 2 to 4.
PyObject* deliver(Outcome&& outcome);

template <class Work>
Outcome capture_stops(Work& work) {
    try {
        Result<OwnedRef> result = work();
        if (result.ok()) return Outcome(std::in_place_index<0>, std::move(result.value()));
        return Outcome(std::in_place_index<1>, std::move(result.error()));
    } catch (const model::Stop& stop) {
        report_stop(stop.where(), stop.message());
        return Outcome(std::in_place_index<2>, CaughtStop{Text(stop.message())});
    } catch (const BindingStop& stop) {
        const std::string_view message = stop.message();
        return Outcome(std::in_place_index<2>, CaughtStop{Text(message.data(), message.size())});
    }
}

template <class Work>
PyObject* run_entry(Work&& work) {
    try {
        Outcome outcome = capture_stops(work);
        if (auto* result = std::get_if<0>(&outcome)) [[likely]] return result->release();
        return deliver(std::move(outcome));
    } catch (const model::Stop& stop) {
        abort_uncaught(stop.message());
    } catch (const BindingStop& stop) {
        abort_uncaught(stop.message());
    } catch (...) {
        rethrow_forced_unwind();
        abort_uncaught("unknown failure");
    }
}

// The deallocator's wrapper: the same capture, but a stop has nowhere to go
// but the unraisable hook, which is all it writes; and an exception that was
// already in flight when the object died (it died during exception handling)
// must survive it.
[[gnu::cold]] void report_unraisable_stop(std::string_view message);

template <class Work>
void run_dealloc(Work&& work) {
    try {
        try {
            work();
        } catch (const model::Stop& stop) {
            report_unraisable_stop(stop.message());
        } catch (const BindingStop& stop) {
            report_unraisable_stop(stop.message());
        }
    } catch (...) {
        rethrow_forced_unwind();
        abort_uncaught("failure while freeing a NavCalc object");
    }
}

}  // namespace hullvex::binding
