#include "hullvex/stop_exception.hpp"

#include "hullvex/fatal.hpp"
#include "pyshared/ref.hpp"

namespace hullvex::binding {
namespace {

constexpr const char kStopTypeName[] = "hullvex.NativeStop";
constexpr const char kStopTypeDoc[] =
    "Raised when native code called from Python stops with an unrecoverable failure.\n"
    "\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so\n"
    "that it usually propagates all the way up and makes the interpreter exit.\n"
    "Catch it explicitly (type(error) of a caught stop, or BaseException) to\n"
    "handle it.";

ProcessRef g_stop_type;

}  // namespace

PyObject* stop_exception_type() {
    if (g_stop_type) return g_stop_type.get();
    OwnedRef made = OwnedRef::steal(PyErr_NewExceptionWithDoc(
        kStopTypeName, kStopTypeDoc, PyExc_BaseException, nullptr));
    if (!made) abort_process("Failed to initialize new exception type.");
    // Making the class can run Python code and so let another thread make
    // one first; the first one kept is the only one ever used.
    return g_stop_type.keep(std::move(made));
}

bool is_stop_exception_type(PyObject* type) noexcept {
    return g_stop_type && type == g_stop_type.get();
}

}  // namespace hullvex::binding
