// _core.sail: the low-level call of hullvex_voyage's Python layer. Checks
// the structure of every argument (types, dtypes, shapes, outputs), then
// sails every voyage of the batch without the interpreter lock, on the
// calling thread or the pool, and writes the summaries and samples.
#pragma once

#include "voyage/numpy.hpp"

namespace hullvex::voyage_binding {

inline constexpr const char kSailDoc[] =
    "sail(groups, route, departure, speed, displacement, length, breadth, draught,\n"
    "     laden, step, summary, samples, workers) -> None\n"
    "\n"
    "The voyages of a batch through a forecast, written into the arrays of\n"
    "`summary` (and `samples` unless None). The low-level call under\n"
    "hullvex_voyage.sail, which prepares every argument.";

PyObject* sail(PyObject* module, PyObject* const* args, Py_ssize_t count);

// Records which thread handles the interpreter's signals; module
// initialisation, interpreter lock held. False with an exception set.
bool note_signal_thread() noexcept;

}  // namespace hullvex::voyage_binding
