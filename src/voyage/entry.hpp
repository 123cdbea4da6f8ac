// The entry wrapper of hullvex_voyage: every call from the interpreter runs
// its work through run_entry, the only place that catches C++ exceptions.
// The work reports its own errors as the C API does (null with an exception
// set); what can still escape it is running out of memory in a container
// (or a size beyond one), which becomes MemoryError, or a broken invariant, which ends the process
// with a report: unwinding into the interpreter's C frames is never an
// option.
//
// The one unwinding that is not ours to stop is the forced unwind with
// which the C library ends a thread (the interpreter does this at exit to a
// daemon thread that asks for the lock back). It is let through, and the
// frames it passes release nothing into the interpreter.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "pyshared/forced_unwind.hpp"
#include "voyage/numpy.hpp"

namespace hullvex::voyage_binding {

using pyshared::rethrow_forced_unwind;

[[gnu::cold, noreturn]] inline void abort_uncaught() noexcept {
    std::fputs("hullvex_voyage: fatal: a failure was not caught at the boundary to the interpreter\n", stderr);
    std::fflush(stderr);
    std::abort();
}

template <class Work>
PyObject* run_entry(Work&& work) {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::length_error&) {
        // A buffer larger than a vector can hold: out of memory as well.
        return PyErr_NoMemory();
    } catch (...) {
        rethrow_forced_unwind();
        abort_uncaught();
    }
}

}  // namespace hullvex::voyage_binding
