// _core.sail, _core.required_speed and _core.legs: the low-level calls of
// hullvex_voyage's Python layer. Each checks the structure of every
// argument (types, dtypes, shapes, outputs), then runs every voyage of the
// batch without the interpreter lock, on the calling thread or the pool,
// and writes its results: sail the summaries and samples, required_speed
// the lowest candidate speed that keeps the arrival time. And
// _core.antipodal_legs, the waypoints' check that only the core can make.
#pragma once

#include "voyage/numpy.hpp"

namespace hullvex::voyage_binding {

inline constexpr const char kSailDoc[] =
    "sail(groups, route, departure, speed, displacement, length, breadth, draught,\n"
    "     laden, step, summary, samples, workers) -> None\n"
    "\n"
    "The voyages of a batch through a forecast, written into the arrays of\n"
    "`summary` (and `samples` unless None); a ninth array of `summary`, batch\n"
    "+ (n,), receives the times at the route's waypoints. The low-level call\n"
    "under hullvex_voyage.sail, which prepares every argument.";

PyObject* sail(PyObject* module, PyObject* const* args, Py_ssize_t count);

inline constexpr const char kRequiredSpeedDoc[] =
    "required_speed(groups, route, departure, arrive_by, displacement, length, breadth,\n"
    "               draught, laden, step, candidates, most_current_kn, answer, workers) -> None\n"
    "\n"
    "For each voyage of a batch, the lowest speed of `candidates` (low, resolution,\n"
    "count) that arrives by `arrive_by`, written into the arrays of `answer`\n"
    "(status, speed, arrival). The low-level call under\n"
    "hullvex_voyage.required_speed, which prepares every argument.";

PyObject* required_speed(PyObject* module, PyObject* const* args, Py_ssize_t count);

inline constexpr const char kLegsDoc[] =
    "legs(route, length_nm, course) -> None\n"
    "\n"
    "Every leg of each route (..., n, 2), equal waypoints included, as the\n"
    "voyages read them: lengths (nm) and courses at the start (degrees) written\n"
    "into the arrays (..., n - 1). The low-level call under hullvex_voyage.legs.";

PyObject* legs(PyObject* module, PyObject* const* args, Py_ssize_t count);

inline constexpr const char kAntipodalLegsDoc[] =
    "antipodal_legs(route, antipodal) -> None\n"
    "\n"
    "For each pair of consecutive waypoints of routes (..., n, 2), whether the\n"
    "two are antipodal, in degrees or as the core's unit vectors have them (no\n"
    "one great circle joins them), written into `antipodal` (..., n - 1) of\n"
    "bools. hullvex_voyage's check of the waypoints, before any voyage.";

PyObject* antipodal_legs(PyObject* module, PyObject* const* args, Py_ssize_t count);

// Records which thread handles the interpreter's signals; module
// initialisation, interpreter lock held. False with an exception set.
bool note_signal_thread() noexcept;

}  // namespace hullvex::voyage_binding
