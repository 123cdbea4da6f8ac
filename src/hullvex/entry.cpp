/*
 * Hands a call's outcome to the interpreter and writes the stderr lines for stops and fatal
 * failures. A result leaves deliver as a released reference, while an error or stop is raised and
 * null returned. Stops become exceptions through raise_stop, in deliver and in the deallocator's
 * report alike.
 */
#include "hullvex/entry.hpp"

#include <cstdio>
#include <string_view>

#include "hullvex/fatal.hpp"
#include "hullvex/stop_exception.hpp"

namespace hullvex::binding {
namespace {

// Source paths are shown from src/ on, so the report does not depend on the
// folder the extension happened to be built in.
std::string_view source_path(const char* file) {
    std::string_view path(file);
    // The last match counts: "/a/src/b/src/model/x.cpp" is shown as "src/model/x.cpp", and a path
    // without "src/" in full.
    const std::size_t src = path.rfind("src/");
    return src == std::string_view::npos ? path : path.substr(src);
}

}  // namespace

void report_stop(const std::source_location& where, std::string_view message) {
    const std::string_view file = source_path(where.file_name());
    std::fprintf(stderr, "hullvex: thread %lu stopped at %.*s:%u in %s: %.*s\n",
                 PyThread_get_thread_ident(), static_cast<int>(file.size()), file.data(),
                 static_cast<unsigned>(where.line()), where.function_name(),
                 static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
}

void abort_uncaught(std::string_view what) noexcept {
    Text report("a failure was not caught at the boundary to the interpreter: ");
    report.append(what);
    abort_process(report.c_str());
}

void raise_stop(Text message) {
    PendingError::described(stop_exception_type(), std::move(message)).raise();
}

PyObject* deliver(Outcome&& outcome) {
    if (auto* result = std::get_if<0>(&outcome)) return result->release();
    if (auto* error = std::get_if<1>(&outcome)) {
        std::move(*error).raise();
    } else {
        raise_stop(std::move(std::get<2>(outcome).message));
    }
    return nullptr;
}

void report_unraisable_stop(std::string_view message) {
    try {
        // An exception already in flight is set aside first, since raising the stop would replace
        // it. PyErr_WriteUnraisable clears the stop, and the earlier exception, or null for none,
        // is then put back.
        OwnedRef in_flight = OwnedRef::steal(PyErr_GetRaisedException());
        raise_stop(Text(message.data(), message.size()));
        PyErr_WriteUnraisable(nullptr);
        PyErr_SetRaisedException(in_flight.release());
    } catch (...) {
        rethrow_forced_unwind();
        abort_uncaught("failure while reporting a stop in a deallocator");
    }
}

}  // namespace hullvex::binding
