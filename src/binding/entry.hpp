// The entry wrapper: every call from the interpreter runs its work through
// run_entry, which turns every outcome into the C-API contract (a new
// reference, or null with exactly one exception set) and is the only place
// that catches C++ exceptions.
//
//   1. Run the work under a capture of stops.
//   2. A result is returned as the new reference it is.
//   3. A pending error is raised and null returned.
//   4. A stop is reported on stderr, raised as the stop exception type with
//      its message, and null returned. By then the work's frames, and every
//      borrow and reference they held, are gone.
//   5. Anything that escapes steps 1 to 4 (a stop while raising, a broken
//      invariant) ends the process with a report: unwinding into the
//      interpreter's C frames is never an option.
#pragma once

#include <source_location>
#include <utility>
#include <variant>

#include "binding/pending_error.hpp"
#include "model/stop.hpp"

namespace hullvex::binding {

struct CaughtStop {
    Text message;
};

using Outcome = std::variant<OwnedRef, PendingError, CaughtStop>;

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
    } catch (const TextStop& stop) {
        report_stop(stop.where(), stop.message());
        return Outcome(std::in_place_index<2>, CaughtStop{stop.message()});
    }
}

template <class Work>
PyObject* run_entry(Work&& work) noexcept {
    try {
        Outcome outcome = capture_stops(work);
        if (auto* result = std::get_if<0>(&outcome)) [[likely]] return result->release();
        return deliver(std::move(outcome));
    } catch (const model::Stop& stop) {
        abort_uncaught(stop.message());
    } catch (const TextStop& stop) {
        abort_uncaught(stop.message());
    } catch (...) {
        abort_uncaught("unknown failure");
    }
}

// The deallocator's wrapper: the same capture, but a stop has nowhere to go
// but the unraisable hook, and an exception that was already in flight when
// the object died (it died during exception handling) must survive it.
[[gnu::cold]] void report_unraisable_stop(Text message) noexcept;

template <class Work>
void run_dealloc(Work&& work) noexcept {
    try {
        try {
            work();
        } catch (const model::Stop& stop) {
            report_stop(stop.where(), stop.message());
            report_unraisable_stop(Text(stop.message()));
        }
    } catch (...) {
        abort_uncaught("failure while freeing a NavCalc object");
    }
}

}  // namespace hullvex::binding
