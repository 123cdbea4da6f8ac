// Ownership of Python references.
//
// OwnedRef holds exactly one strong reference and releases it when it goes.
// Every transfer is spelled at the call site:
//   OwnedRef::steal(p)   takes over a new reference the interpreter returned;
//   OwnedRef::borrow(p)  adds a reference to an object someone else owns;
//   ref.release()        hands the reference on (to a C-API call that steals
//                        it, or to the interpreter as a return value).
// A bare PyObject* in this code is always borrowed and never released.
//
// A thread can be ended by a forced unwind through our frames without the
// GIL: the interpreter ends a daemon thread that wants the GIL back during
// finalization, and Python code can end its own thread from a foreign call
// that released the GIL (pthread_exit through ctypes) while the program goes
// on. References released on that way out are leaked instead: touching the
// interpreter from a thread that does not hold it is never safe, and taking
// the GIL there could itself end the thread again, in the middle of the
// unwind.
//
// ProcessRef holds a reference for the life of the process: the module, the
// type and the stop exception type are made once and deliberately never
// released, because the interpreter may already be gone when static storage
// is torn down.
#pragma once

#include <utility>

#include "pyshared/python.hpp"

namespace hullvex::binding {

// Whether this thread's state is the interpreter's current one, which for a
// thread that is not being ended means that it holds the GIL. Asking costs a
// call, so it is asked only where a reference is actually released.
inline bool thread_is_attached() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#else
    return _PyThreadState_UncheckedGet() != nullptr;
#endif
}

// Drops one reference, or leaks it while the thread is being ended.
inline void release_reference(PyObject* object) {
    if (thread_is_attached()) Py_DECREF(object);
}

class OwnedRef {
public:
    OwnedRef() noexcept = default;
    static OwnedRef steal(PyObject* object) noexcept { return OwnedRef(object); }
    static OwnedRef borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return OwnedRef(object);
    }

    OwnedRef(OwnedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    OwnedRef& operator=(OwnedRef&& other) noexcept {
        OwnedRef(std::move(other)).swap(*this);
        return *this;
    }
    OwnedRef(const OwnedRef&) = delete;
    OwnedRef& operator=(const OwnedRef&) = delete;
    // Not noexcept: releasing can run a __del__, and a forced unwind that
    // starts there must be able to leave through this frame.
    ~OwnedRef() noexcept(false) {
        if (object_ != nullptr) release_reference(object_);
    }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    void swap(OwnedRef& other) noexcept { std::swap(object_, other.object_); }

private:
    explicit OwnedRef(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

class ProcessRef {
public:
    constexpr ProcessRef() noexcept = default;
    ProcessRef(const ProcessRef&) = delete;
    ProcessRef& operator=(const ProcessRef&) = delete;

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Keeps the reference the caller owned, if no other has been kept
    // meanwhile; a second one is released so that the first stays the only.
    PyObject* keep(OwnedRef candidate) noexcept {
        if (object_ == nullptr) object_ = candidate.release();
        return object_;
    }

private:
    PyObject* object_ = nullptr;
};

}  // namespace hullvex::binding
