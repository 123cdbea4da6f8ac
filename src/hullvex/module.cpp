// hullvex: the module and its one class.
//
//   import hullvex
//   v = hullvex.NavCalc(displacement, length, breadth, draught)  # 10 kn, laden
//   v.setup(speed_kts, laden)                                    # -> None
//   v.compute(wind_beta, wind_scale, wave_height, wave_beta)     # -> knots
//
// A single-phase module: the module object and the NavCalc type are made once
// per process, in the first interpreter that imports the module, and kept
// until the process ends.
#include <atomic>
#include <cstdint>

#include "hullvex/entry.hpp"
#include "hullvex/methods.hpp"
#include "hullvex/navcalc.hpp"
#include "hullvex/object_text.hpp"
#include "hullvex/pending_error.hpp"

namespace hullvex {

using binding::MaybeError;
using binding::OwnedRef;
using binding::PendingError;
using binding::ProcessRef;
using binding::Result;
using binding::Text;

namespace {

constexpr const char kClassDoc[] = "NavCalc(displacement, length, breadth, draught)\n--\n\n";
constexpr const char kSetupDoc[] =
    "setup($self, speed_kts, laden)\n--\n\n"
    "动态设置：航速 + 装载状态\n"
    "会自动重新计算 fr / af 等依赖项";
constexpr const char kComputeDoc[] =
    "compute($self, wind_beta, wind_scale, wave_height, wave_beta)\n--\n\n";
constexpr const char kSubinterpreterRefused[] =
    "hullvex does not support sub-interpreters: it can only be imported in the "
    "interpreter that first imported it";
constexpr const char kTypeInitFailed[] = "An error occurred while initializing class NavCalc";
constexpr const char kNoTpFree[] = "PyBaseObject_Type should have tp_free";

template <class Function>
PyCFunction as_method(Function function) noexcept {
    // The interpreter dispatches on ml_flags; the table stores every kind of
    // method behind the one PyCFunction pointer type.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

void navcalc_dealloc(PyObject* self);

PyMethodDef g_methods[] = {
    {"setup", as_method(binding::navcalc_setup), METH_FASTCALL | METH_KEYWORDS, kSetupDoc},
    {"compute", as_method(binding::navcalc_compute), METH_FASTCALL | METH_KEYWORDS, kComputeDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_type_slots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(binding::navcalc_new)},
    {Py_tp_methods, g_methods},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(navcalc_dealloc)},
    {0, nullptr},
};

PyType_Spec g_type_spec = {
    .name = "builtins.NavCalc",
    .basicsize = static_cast<int>(sizeof(NavCalcObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = g_type_slots,
};

PyModuleDef g_module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "hullvex",
    .m_doc = "",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

std::atomic<std::int64_t> g_home_interpreter{-1};
ProcessRef g_module;
ProcessRef g_all_name;

void navcalc_dealloc(PyObject* self) {
    binding::run_dealloc([self] {
        PyTypeObject* type = Py_TYPE(self);
        freefunc free_object = type->tp_free;
        if (free_object == nullptr) throw binding::BindingStop(kNoTpFree);
        free_object(self);
        // Instances of a heap type own a reference to it; drop it only after
        // the memory is gone, so the type outlives its last object.
        Py_DECREF(reinterpret_cast<PyObject*>(type));
    });
}

// A single-phase module cannot live in two interpreters: its objects would
// be shared between them. The first interpreter to call in becomes home, and
// stays home even if that call fails.
MaybeError check_home_interpreter() {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) return binding::fetch();
    std::int64_t expected = -1;
    if (g_home_interpreter.compare_exchange_strong(expected, id) || expected == id) {
        return std::nullopt;
    }
    return PendingError::described(PyExc_ImportError, Text(kSubinterpreterRefused));
}

PyObject* all_name() {
    if (!g_all_name) {
        PyObject* name = PyUnicode_FromStringAndSize("__all__", 7);
        if (name == nullptr) binding::interpreter_object_failure();
        PyUnicode_InternInPlace(&name);
        g_all_name.keep(OwnedRef::steal(name));
    }
    return g_all_name.get();
}

// The module's __all__, made empty when there is none yet.
Result<OwnedRef> public_names(PyObject* module) {
    OwnedRef names = OwnedRef::steal(PyObject_GetAttr(module, all_name()));
    if (names) {
        if (PyList_Check(names.get())) return names;
        return PendingError::described(
            PyExc_TypeError, binding::type_mismatch_message(Py_TYPE(names.get()), "PyList"));
    }
    PendingError lookup_error = binding::fetch();
    OwnedRef exception = std::move(lookup_error).materialise();
    if (!PyErr_GivenExceptionMatches(exception.get(), PyExc_AttributeError)) {
        return PendingError::captured(std::move(exception));
    }
    OwnedRef list = OwnedRef::steal(PyList_New(0));
    if (!list) binding::interpreter_object_failure();
    if (PyObject_SetAttr(module, all_name(), list.get()) != 0) return binding::fetch();
    return list;
}

[[gnu::cold]] Text describe_exception(PyObject* exception) {
    Text description(binding::qualified_type_name(Py_TYPE(exception)));
    description.append(": ").append(binding::object_text(exception));
    OwnedRef traceback = OwnedRef::steal(PyException_GetTraceback(exception));
    description.append(" (traceback: ");
    description.append(traceback ? binding::object_text(traceback.get()) : Text("None"));
    description.append(")");
    return description;
}

MaybeError run_module_body(PyObject* module) {
    Result<PyTypeObject*> type = navcalc_type();
    if (!type.ok()) return std::move(type.error());

    OwnedRef class_name = OwnedRef::steal(PyUnicode_FromStringAndSize("NavCalc", 7));
    if (!class_name) binding::interpreter_object_failure();
    Result<OwnedRef> names = public_names(module);
    if (!names.ok()) return std::move(names.error());
    if (PyList_Append(names.value().get(), class_name.get()) != 0) {
        OwnedRef exception = binding::fetch().materialise();
        Text message("could not append __name__ to __all__: ");
        message.append(describe_exception(exception.get()));
        throw binding::BindingStop(std::move(message));
    }
    if (PyObject_SetAttr(module, class_name.get(), reinterpret_cast<PyObject*>(type.value())) != 0) {
        return binding::fetch();
    }
    return std::nullopt;
}

Result<OwnedRef> initialise_module() {
    if (MaybeError error = check_home_interpreter()) return std::move(*error);
    if (g_module) return OwnedRef::borrow(g_module.get());

    OwnedRef module = OwnedRef::steal(PyModule_Create2(&g_module_def, PYTHON_API_VERSION));
    if (!module) return binding::fetch();
    if (MaybeError error = run_module_body(module.get())) return std::move(*error);
    // A nested initialisation during the body may have cached a module
    // first; that one stays the module.
    return OwnedRef::borrow(g_module.keep(std::move(module)));
}

}  // namespace

ProcessRef detail::g_navcalc_type;

Result<PyTypeObject*> detail::create_navcalc_type() {
    OwnedRef made = OwnedRef::steal(PyType_FromSpec(&g_type_spec));
    if (!made) {
        OwnedRef cause = binding::fetch().materialise();
        OwnedRef error =
            PendingError::described(PyExc_RuntimeError, Text(kTypeInitFailed)).materialise();
        PyException_SetCause(error.get(), cause.release());
        return PendingError::captured(std::move(error));
    }
    // Making a type can run Python code; the first type kept is the type.
    return reinterpret_cast<PyTypeObject*>(g_navcalc_type.keep(std::move(made)));
}

Result<OwnedRef> create_navcalc(PyTypeObject* subtype, const model::VesselRecord& record) {
    allocfunc allocate = subtype->tp_alloc != nullptr ? subtype->tp_alloc : PyType_GenericAlloc;
    OwnedRef object = OwnedRef::steal(allocate(subtype, 0));
    if (!object) return binding::fetch();
    auto* navcalc = reinterpret_cast<NavCalcObject*>(object.get());
    navcalc->record = record;
    navcalc->borrow_flag = 0;
    return object;
}

}  // namespace hullvex

PyMODINIT_FUNC PyInit_hullvex(void) {
    return hullvex::binding::run_entry(hullvex::initialise_module);
}
