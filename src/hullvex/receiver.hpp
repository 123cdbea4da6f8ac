// The receiver check and the borrows of a NavCalc record. compute shares the
// record, setup needs it alone; a conflict can only come from re-entry (a
// user's __float__ calling back into the object) and is refused at once,
// never waited for. A borrow holds a reference to its object, so the object
// cannot die while borrowed, and releases both on every way out of a call.
#pragma once

#include <utility>

#include "hullvex/navcalc.hpp"
#include "hullvex/pending_error.hpp"

namespace hullvex::binding {

enum class Access { shared, exclusive };

template <Access access>
class Borrow {
public:
    // Holds nothing until acquire succeeds.
    Borrow() noexcept = default;
    Borrow(Borrow&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    Borrow& operator=(Borrow&&) = delete;
    // The entry points release on success themselves; what is left here is
    // every other way out. A thread being ended leaves without the GIL, and
    // then the object stays borrowed and referenced (see ref.hpp) for the
    // rest of the process: the flag is the GIL's to change, so it is not
    // given back from a thread that lacks it. The object then still lends
    // what the lost call had, shared for compute, and refuses the rest.
    ~Borrow() noexcept(false) {
        if (object_ != nullptr && thread_is_attached()) release();
    }

    // Gives the borrow back and drops the reference it held.
    void release() {
        if constexpr (access == Access::shared) {
            --object_->borrow_flag;
        } else {
            object_->borrow_flag = 0;
        }
        Py_DECREF(reinterpret_cast<PyObject*>(std::exchange(object_, nullptr)));
    }

    model::VesselRecord& record() const noexcept { return object_->record; }

    // Checks that self is a NavCalc and takes the borrow; on failure the
    // error, and nothing is held. Filling a borrow in place, rather than
    // returning it inside a Result, leaves the entry point one flag to test
    // on the way out.
    [[nodiscard]] MaybeError acquire(PyObject* self);

private:
    NavCalcObject* object_ = nullptr;
};

using SharedBorrow = Borrow<Access::shared>;
using ExclusiveBorrow = Borrow<Access::exclusive>;

// Null when self is a NavCalc, else the type-mismatch error. A method is
// reached through the type's own descriptor, so the receiver is nearly always
// exactly a NavCalc; only other receivers pay for the full check.
[[gnu::cold]] MaybeError check_receiver_slow(PyObject* self);
inline MaybeError check_receiver(PyObject* self) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(self)) == detail::g_navcalc_type.get()) [[likely]] {
        return std::nullopt;
    }
    return check_receiver_slow(self);
}
[[gnu::cold]] PendingError borrow_conflict(Access wanted);

template <Access access>
inline MaybeError Borrow<access>::acquire(PyObject* self) {
    if (MaybeError error = check_receiver(self)) [[unlikely]] return error;
    auto* object = reinterpret_cast<NavCalcObject*>(self);
    if constexpr (access == Access::shared) {
        if (object->borrow_flag == -1) [[unlikely]] return borrow_conflict(access);
        ++object->borrow_flag;
    } else {
        if (object->borrow_flag != 0) [[unlikely]] return borrow_conflict(access);
        object->borrow_flag = -1;
    }
    Py_INCREF(self);
    object_ = object;
    return std::nullopt;
}

}  // namespace hullvex::binding
