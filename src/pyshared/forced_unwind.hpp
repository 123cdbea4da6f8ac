// What every module's entry wrapper lets through its catch-all.
//
// glibc ends a thread (pthread_exit, or a cancellation) by unwinding its stack
// with an exception of its own; catching that and carrying on aborts the
// process, so the wrappers that turn every other exception into a Python
// error must rethrow it.
#pragma once

#include <cxxabi.h>

namespace hullvex::pyshared {

// Called from a catch-all: rethrows the exception being handled if it is the
// C library's forced unwind, and returns for anything else. A forced unwind
// carries no exception object, so the handler's reference is bound to null;
// the sanitizer's null check is off here for that reason alone.
[[gnu::cold, gnu::no_sanitize("null")]] inline void rethrow_forced_unwind() {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
}

}  // namespace hullvex::pyshared
