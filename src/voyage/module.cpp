// hullvex_voyage._core: the compiled part of hullvex_voyage, sail,
// required_speed, route and legs (and antipodal_legs, the waypoints' check) over
// the voyage core (src/voyage/core/), and the floating-point scope that the
// Python layer runs its calls in. The Python layer (hullvex_voyage/)
// prepares their arguments.
#define HULLVEX_VOYAGE_IMPORTS_NUMPY
#include "pyshared/ref.hpp"
#include "voyage/core/floating_point.hpp"
#include "voyage/entry.hpp"
#include "voyage/numpy.hpp"
#include "voyage/route_calls.hpp"
#include "voyage/voyage_calls.hpp"

namespace hullvex::voyage_binding {
namespace {

constexpr const char kInNearestRoundingDoc[] =
    "in_nearest_rounding(function, /, *args, **kwargs)\n"
    "\n"
    "function(*args, **kwargs) in round-to-nearest with traps off, the caller's\n"
    "floating-point environment put back after it however it ends: Python\n"
    "floats and numpy compute in the thread's rounding mode, and what the\n"
    "Python layer computes feeds the results.";

PyObject* in_nearest_rounding(PyObject*, PyObject* const* args, Py_ssize_t count, PyObject* keywords) {
    return run_entry([&]() -> PyObject* {
        if (count < 1) {
            PyErr_SetString(PyExc_TypeError, "in_nearest_rounding() needs the function to call");
            return nullptr;
        }
        const voyage::NearestRounding rounding;
        return PyObject_Vectorcall(args[0], args + 1, static_cast<std::size_t>(count - 1), keywords);
    });
}

PyMethodDef g_methods[] = {
    {"sail", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sail)), METH_FASTCALL, kSailDoc},
    {"required_speed", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(required_speed)), METH_FASTCALL,
     kRequiredSpeedDoc},
    {"legs", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(legs)), METH_FASTCALL, kLegsDoc},
    {"in_nearest_rounding", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(in_nearest_rounding)),
     METH_FASTCALL | METH_KEYWORDS, kInNearestRoundingDoc},
    {"route", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(route)), METH_FASTCALL, kRouteDoc},
    {"antipodal_legs", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(antipodal_legs)), METH_FASTCALL,
     kAntipodalLegsDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "hullvex_voyage._core",
    .m_doc = "The compiled core of hullvex_voyage: voyages through a forecast without the interpreter lock.",
    // No state of its own (the thread pool belongs to the process).
    .m_size = -1,
    .m_methods = g_methods,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

PyObject* create_module() noexcept {
    // numpy's table loader replaces any failure with an ImportError of its
    // own; importing numpy first lets its own failure reach the caller.
    if (binding::OwnedRef numpy = binding::OwnedRef::steal(PyImport_ImportModule("numpy")); !numpy) return nullptr;
    if (_import_array() < 0) return nullptr;
    if (!note_signal_thread()) return nullptr;
    return PyModule_Create(&g_module_def);
}

}  // namespace
}  // namespace hullvex::voyage_binding

PyMODINIT_FUNC PyInit__core(void) { return hullvex::voyage_binding::create_module(); }
