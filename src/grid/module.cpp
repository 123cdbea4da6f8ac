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
// flag raised. Beside it, the conversions of forecast fields into its
// inputs (conversion_loops.hpp).
#define HULLVEX_GRID_IMPORTS_NUMPY
#include <array>
#include <utility>

#include "grid/conversion_loops.hpp"
#include "grid/loops.hpp"
#include "grid/numpy.hpp"
#include "pyshared/ref.hpp"

namespace hullvex::grid {
namespace {

// The distribution's version, which the build passes (CMakeLists.txt).
#ifndef HULLVEX_VERSION
#error "HULLVEX_VERSION must be defined by the build"
#endif

constexpr const char kUfuncName[] = "speed_change";
constexpr const char kUfuncDoc[] =
    "Speed change in knots (negative: a loss) of a vessel in wind and waves,\n"
    "element by element: the same value as\n"
    "NavCalc(displacement, length, breadth, draught), then\n"
    "setup(speed_kts, laden), then\n"
    "compute(wind_beta, wind_scale, wave_height, wave_beta).\n"
    "\n"
    "The ten inputs, in this order (x1 ... x10 above):\n"
    "  x1  displacement  displacement volume, m³ (tonnes / water density)\n"
    "  x2  length        metres\n"
    "  x3  breadth       metres\n"
    "  x4  draught       metres\n"
    "  x5  speed_kts     speed through the water, knots\n"
    "  x6  laden         bool: True laden, False in ballast\n"
    "  x7  wind_beta     degrees, where the wind comes from relative to the\n"
    "                    heading: 0 from ahead, 90 on the beam, 180 from astern\n"
    "  x8  wind_scale    Beaufort number, an integer 0 to 12\n"
    "  x9  wave_height   metres\n"
    "  x10 wave_beta     degrees, where the waves come from, as wind_beta\n"
    "\n"
    "laden must be boolean and wind_scale an integer. Where that sequence\n"
    "would stop (particulars that make no vessel, a Beaufort number outside\n"
    "0..12) the element is NaN and numpy's floating-point \"invalid\" flag is\n"
    "raised, as numpy.errstate governs.";

using binding::OwnedRef;

int own_dtype(PyArrayObject* operand) noexcept { return PyArray_DESCR(operand)->type_num; }

// The loop with these weather dtypes, if there is one.
const char* loop_with_weather(int real, int beaufort) noexcept {
    for (std::size_t loop = 0; loop < kLoops; ++loop) {
        const char* types = kLoopTypes + loop * kOperands;
        if (types[kWindBeta] == real && types[kWaveHeight] == real && types[kWaveBeta] == real &&
            types[kWindScale] == beaufort) {
            return types;
        }
    }
    return nullptr;
}

// The loop that reads the weather operands in their own dtypes where
// numpy's choice (`chosen`) would cast them: float32 angles and heights (all
// three, or none), and the Beaufort number's own integer type.
const char* loop_for_own_weather(PyArrayObject* const* operands,
                                 PyArray_Descr* const* chosen) noexcept {
    const bool float32 = own_dtype(operands[kWindBeta]) == NPY_FLOAT &&
                         own_dtype(operands[kWaveHeight]) == NPY_FLOAT &&
                         own_dtype(operands[kWaveBeta]) == NPY_FLOAT;
    const int real = float32 ? NPY_FLOAT : chosen[kWindBeta]->type_num;
    const char* own = loop_with_weather(real, own_dtype(operands[kWindScale]));
    return own != nullptr ? own : loop_with_weather(real, chosen[kWindScale]->type_num);
}

void release_dtypes(PyArray_Descr** dtypes) noexcept {
    for (std::size_t operand = 0; operand < kOperands; ++operand) Py_CLEAR(dtypes[operand]);
}

// numpy's own choice of loop (always a wide one, see kWideLoops), then the
// loop of the weather operands' own dtypes, where there is one: numpy then
// reads them as they are instead of casting each element through a buffer
// first, and every value still reaches the model as the same double. Only
// an array's (or numpy scalar's) own dtype counts: a Python float or int,
// which numpy would let take a narrower loop, keeps the wide one (a float
// is not rounded to float32; an int outside a small type's range gives NaN,
// as before, not OverflowError), and a signature the caller gives is
// followed as given.
int resolve_weather_types(PyUFuncObject* ufunc, NPY_CASTING casting, PyArrayObject** operands,
                          PyObject* type_tup, PyArray_Descr** out_dtypes) noexcept {
    if (PyUFunc_DefaultTypeResolver(ufunc, casting, operands, type_tup, out_dtypes) < 0) return -1;
    if (type_tup != nullptr) return 0;
    const char* types = loop_for_own_weather(operands, out_dtypes);
    if (types == nullptr) return 0;
    for (const std::size_t operand : {kWindBeta, kWindScale, kWaveHeight, kWaveBeta}) {
        OwnedRef own =
            OwnedRef::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(types[operand])));
        if (!own) {
            release_dtypes(out_dtypes);
            return -1;
        }
        // out_dtypes owns what it holds: the reference passes to it.
        Py_SETREF(out_dtypes[operand], reinterpret_cast<PyArray_Descr*>(own.release()));
    }
    return 0;
}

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

constexpr const char kMissingNumpy[] =
    "hullvex_grid needs numpy, which is not installed; "
    "install it with the grid extra: pip install \"hullvex[grid]\"";

// Whether the failed import is numpy itself not being found (not one of
// numpy's own modules missing, which is a broken numpy).
bool is_missing_numpy(PyObject* exception) noexcept {
    if (!PyErr_GivenExceptionMatches(exception, PyExc_ModuleNotFoundError)) return false;
    // Read from the object's own field: an attribute lookup could run code.
    PyObject* name = reinterpret_cast<PyImportErrorObject*>(exception)->name;
    return name != nullptr && PyUnicode_Check(name) &&
           PyUnicode_CompareWithASCIIString(name, "numpy") == 0;
}

// Replaces the interpreter's "No module named 'numpy'" with one that says
// what to install, chained from it as `raise ... from` would.
void raise_missing_numpy(OwnedRef original) noexcept {
    OwnedRef message = OwnedRef::steal(PyUnicode_FromString(kMissingNumpy));
    OwnedRef name = OwnedRef::steal(PyUnicode_FromString("numpy"));
    if (message && name) {
        PyErr_SetImportErrorSubclass(PyExc_ModuleNotFoundError, message.get(), name.get(),
                                     nullptr);
    }
    // Ours, or the failure to make it (out of memory); either has the
    // original as its context, and ours has it as its cause too.
    OwnedRef replacement = OwnedRef::steal(PyErr_GetRaisedException());
    if (Py_IS_TYPE(replacement.get(), reinterpret_cast<PyTypeObject*>(PyExc_ModuleNotFoundError))) {
        PyException_SetCause(replacement.get(), Py_NewRef(original.get()));
    }
    PyException_SetContext(replacement.get(), original.release());
    PyErr_SetRaisedException(replacement.release());
}

// numpy imported through the interpreter, so that its failure (no numpy,
// a broken numpy, a KeyboardInterrupt during the import) reaches the caller
// as raised; false with that error set.
bool import_numpy() noexcept {
    if (OwnedRef numpy = OwnedRef::steal(PyImport_ImportModule("numpy"))) return true;
    OwnedRef raised = OwnedRef::steal(PyErr_GetRaisedException());
    if (is_missing_numpy(raised.get())) {
        raise_missing_numpy(std::move(raised));
    } else {
        PyErr_SetRaisedException(raised.release());
    }
    return false;
}

// The conversions from forecast fields to the model's inputs, each a ufunc
// of its own; false with the error set.
bool add_conversions(PyObject* module) noexcept {
    for (const ConversionUfunc& conversion : kConversionUfuncs) {
        OwnedRef ufunc = OwnedRef::steal(PyUFunc_FromFuncAndData(
            const_cast<PyUFuncGenericFunction*>(conversion.functions),
            conversion.data, conversion.types, conversion.loops,
            conversion.inputs, 1, PyUFunc_None, conversion.name, conversion.doc, 0));
        if (!ufunc || PyModule_AddObjectRef(module, conversion.name, ufunc.get()) != 0) return false;
    }
    return true;
}

PyObject* create_module() noexcept {
    if (!import_numpy()) return nullptr;
    // numpy's table loaders replace any failure with an ImportError of their
    // own, without cause or context; with numpy imported above, what is
    // left for them to meet is a numpy without its C tables.
    if (_import_array() < 0 || _import_umath() < 0) return nullptr;
    OwnedRef module = OwnedRef::steal(PyModule_Create(&g_module_def));
    if (!module) return nullptr;
    // numpy's signature takes the tables as non-const pointers but only
    // reads them.
    OwnedRef ufunc = OwnedRef::steal(PyUFunc_FromFuncAndData(
        const_cast<PyUFuncGenericFunction*>(kLoopFunctions.data()),
        const_cast<void**>(kLoopData.data()), kLoopTypes, static_cast<int>(kLoops), kInputs,
        kOutputs, PyUFunc_None, kUfuncName, kUfuncDoc, 0));
    if (!ufunc) return nullptr;
    reinterpret_cast<PyUFuncObject*>(ufunc.get())->type_resolver = resolve_weather_types;
    if (PyModule_AddObjectRef(module.get(), kUfuncName, ufunc.get()) != 0) return nullptr;
    if (!add_conversions(module.get())) return nullptr;
    if (PyModule_AddStringConstant(module.get(), "__version__", HULLVEX_VERSION) != 0) return nullptr;
    return module.release();
}

}  // namespace
}  // namespace hullvex::grid

PyMODINIT_FUNC PyInit_hullvex_grid(void) { return hullvex::grid::create_module(); }
