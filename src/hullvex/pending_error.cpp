#include "hullvex/pending_error.hpp"

#include "hullvex/object_text.hpp"
#include "hullvex/stop_exception.hpp"

namespace hullvex::binding {
namespace {

constexpr const char kApiCallFailed[] = "Python API call failed";
constexpr const char kNoExceptionSet[] = "attempted to fetch exception but none was set";
constexpr const char kResumeBanner[] =
    "hullvex: resuming a native stop that came back from Python code\n";
constexpr const char kResumeTraceHeader[] = "Python stack trace below:\n";
constexpr const char kResumedWithoutText[] =
    "a native stop came back from Python code and its message could not be read";

// A stop that left through Python code (a user's __float__ that called into
// this module, say) is shown with its Python traceback and then continues as
// a stop, so the outermost caller sees the stop type with the same message
// instead of an ordinary error wrapped in argument names.
[[noreturn]] void resume_stop(OwnedRef exception) {
    PySys_WriteStderr("%s", kResumeBanner);
    PySys_WriteStderr("%s", kResumeTraceHeader);
    PyErr_SetRaisedException(OwnedRef::borrow(exception.get()).release());
    PyErr_PrintEx(0);

    std::optional<Text> message = str_text(exception.get());
    if (!message) {
        PyErr_Clear();
        throw BindingStop(kResumedWithoutText);
    }
    throw BindingStop(std::move(*message));
}

}  // namespace

PendingError PendingError::described(PyObject* type, Text message) {
    return PendingError(OwnedRef::borrow(type), std::move(message), false);
}

PendingError PendingError::captured(OwnedRef exception) noexcept {
    return PendingError(std::move(exception), Text(), true);
}

void PendingError::raise() && {
    if (captured_) {
        PyErr_SetRaisedException(object_.release());
        return;
    }
    OwnedRef text = OwnedRef::steal(
        PyUnicode_FromStringAndSize(message_.data(), static_cast<Py_ssize_t>(message_.size())));
    if (!text) interpreter_object_failure();
    if (!is_stop_exception_type(object_.get())) {
        PyErr_SetObject(object_.get(), text.get());
        return;
    }
    // The stop type gets its argument tuple spelled out, so that its args
    // are exactly (message,) whatever the interpreter's conventions for a
    // bare value.
    OwnedRef arguments = OwnedRef::steal(PyTuple_New(1));
    if (!arguments) interpreter_object_failure();
    PyTuple_SET_ITEM(arguments.get(), 0, text.release());
    PyErr_SetObject(object_.get(), arguments.get());
}

OwnedRef PendingError::materialise() && {
    if (captured_) return std::move(object_);
    std::move(*this).raise();
    return OwnedRef::steal(PyErr_GetRaisedException());
}

MaybeError take() {
    OwnedRef exception = OwnedRef::steal(PyErr_GetRaisedException());
    if (!exception) return std::nullopt;
    if (Py_TYPE(exception.get()) == reinterpret_cast<PyTypeObject*>(stop_exception_type())) {
        resume_stop(std::move(exception));
    }
    return PendingError::captured(std::move(exception));
}

PendingError fetch() {
    if (MaybeError error = take()) return std::move(*error);
    return PendingError::described(PyExc_SystemError, Text(kNoExceptionSet));
}

void discard_error() { (void)take(); }

void interpreter_object_failure() {
    PyErr_Print();
    throw BindingStop(kApiCallFailed);
}

}  // namespace hullvex::binding
