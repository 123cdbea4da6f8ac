// hullvex_voyage._core: the compiled part of hullvex_voyage, sail,
// required_speed and legs (and antipodal_legs, the waypoints' check) over
// the voyage core (src/voyage/core/). The Python layer (hullvex_voyage/)
// prepares its arguments.
#define HULLVEX_VOYAGE_IMPORTS_NUMPY
#include "pyshared/ref.hpp"
#include "voyage/numpy.hpp"
#include "voyage/voyage_calls.hpp"

namespace hullvex::voyage_binding {
namespace {

PyMethodDef g_methods[] = {
    {"sail", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sail)), METH_FASTCALL, kSailDoc},
    {"required_speed", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(required_speed)), METH_FASTCALL,
     kRequiredSpeedDoc},
    {"legs", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(legs)), METH_FASTCALL, kLegsDoc},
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
