// hullvex_grid: the speed-change model as a numpy ufunc, for whole grids of
// weather points.
//
//   import hullvex_grid
//   hullvex_grid.speed_change(displacement, length, breadth, draught,
//                             speed_kts, laden,
//                             wind_beta, wind_scale, wave_height, wave_beta)
//
// Elementwise the same bits as NavCalc(...), setup(...) and compute(...) of
// the hullvex module; NaN where those would stop, with numpy's "invalid"
// flag raised.
#define HULLVEX_GRID_IMPORTS_NUMPY
#include "grid/loops.hpp"
#include "grid/numpy.hpp"
#include "pyshared/ref.hpp"

namespace hullvex::grid {
namespace {

constexpr const char kUfuncName[] = "speed_change";
constexpr const char kUfuncDoc[] =
    "Speed change in knots (negative: a loss) of a vessel in wind and waves,\n"
    "element by element: the same value as\n"
    "NavCalc(displacement, length, breadth, draught), then\n"
    "setup(speed_kts, laden), then\n"
    "compute(wind_beta, wind_scale, wave_height, wave_beta).\n"
    "\n"
    "laden must be boolean and wind_scale an integer. Where that sequence\n"
    "would stop (particulars that make no vessel, a Beaufort number outside\n"
    "0..12) the element is NaN and numpy's floating-point \"invalid\" flag is\n"
    "raised, as numpy.errstate governs.";

using binding::OwnedRef;

PyModuleDef g_module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "hullvex_grid",
    .m_doc = "The hullvex speed-change model as a numpy ufunc for grids of weather points.",
    // The module keeps no state of its own; -1 makes a repeated import in
    // the same interpreter reuse the first one's contents, so there is only
    // ever one speed_change, which pickling by name relies on.
    .m_size = -1,
    .m_methods = nullptr,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

PyObject* create_module() noexcept {
    // numpy's import macros print the error and replace it with one of
    // their own; the call beneath them leaves the interpreter's error (no
    // numpy, or a numpy too old) as it is and prints nothing.
    if (_import_umath() < 0) return nullptr;
    OwnedRef module = OwnedRef::steal(PyModule_Create(&g_module_def));
    if (!module) return nullptr;
    // numpy's signature takes the tables as non-const pointers but only
    // reads them.
    OwnedRef ufunc = OwnedRef::steal(PyUFunc_FromFuncAndData(
        const_cast<PyUFuncGenericFunction*>(kLoopFunctions), kLoopData, kLoopTypes,
        static_cast<int>(kLoops), kInputs, kOutputs, PyUFunc_None, kUfuncName, kUfuncDoc, 0));
    if (!ufunc) return nullptr;
    if (PyModule_AddObjectRef(module.get(), kUfuncName, ufunc.get()) != 0) return nullptr;
    return module.release();
}

}  // namespace
}  // namespace hullvex::grid

PyMODINIT_FUNC PyInit_hullvex_grid(void) { return hullvex::grid::create_module(); }
