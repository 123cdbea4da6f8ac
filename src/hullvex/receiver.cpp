#include "hullvex/receiver.hpp"

#include "hullvex/object_text.hpp"

namespace hullvex::binding {
namespace {

constexpr const char kNoType[] = "failed to create type object for NavCalc";

[[gnu::cold, gnu::noinline]] PendingError wrong_receiver(PyObject* self) {
    return PendingError::described(PyExc_TypeError, type_mismatch_message(Py_TYPE(self), "NavCalc"));
}

// The type always exists once an object does, so this only guards calls that
// reach a method without going through an object at all.
[[gnu::cold, gnu::noinline, noreturn]] void no_type(PendingError error) {
    std::move(error).raise();
    PyErr_PrintEx(0);
    throw BindingStop(kNoType);
}

}  // namespace

MaybeError check_receiver_slow(PyObject* self) {
    Result<PyTypeObject*> type = navcalc_type();
    if (!type.ok()) [[unlikely]] no_type(std::move(type.error()));
    PyTypeObject* actual = Py_TYPE(self);
    if (actual == type.value() || PyType_IsSubtype(actual, type.value())) [[likely]] {
        return std::nullopt;
    }
    return wrong_receiver(self);
}

PendingError borrow_conflict(Access wanted) {
    return PendingError::described(
        PyExc_RuntimeError,
        Text(wanted == Access::shared ? "Already mutably borrowed" : "Already borrowed"));
}

}  // namespace hullvex::binding
