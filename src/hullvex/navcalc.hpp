// The NavCalc object: the interpreter's header, the vessel record and the
// borrow flag that guards it. Defined with the module in module.cpp.
#pragma once

#include "hullvex/pending_error.hpp"
#include "model/vessel.hpp"

namespace hullvex {

struct NavCalcObject {
    PyObject_HEAD
    model::VesselRecord record;
    // 0: free; n >= 1: n shared borrows; -1: one exclusive borrow.
    Py_ssize_t borrow_flag;
};

namespace detail {
extern binding::ProcessRef g_navcalc_type;
binding::Result<PyTypeObject*> create_navcalc_type();
}  // namespace detail

// The NavCalc type, made on first demand and kept for the process.
inline binding::Result<PyTypeObject*> navcalc_type() {
    if (detail::g_navcalc_type) [[likely]] {
        return reinterpret_cast<PyTypeObject*>(detail::g_navcalc_type.get());
    }
    return detail::create_navcalc_type();
}

// A new object of the given (sub)type holding a complete record.
binding::Result<binding::OwnedRef> create_navcalc(PyTypeObject* subtype,
                                                  const model::VesselRecord& record);

}  // namespace hullvex
