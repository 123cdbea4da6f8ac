// _core.route: the least-time routes of a batch, searched without the
// interpreter lock on the calling thread or the pool (a batch's routes
// shared across its threads, or one route's layers).
#pragma once

#include "voyage/numpy.hpp"

namespace hullvex::voyage_binding {

inline constexpr const char kRouteDoc[] =
    "route(groups, start, end, departure, speed, displacement, length, breadth,\n"
    "      draught, laden, step, resolution, land, max_wave_height, max_wind_scale,\n"
    "      isochrones, progress, answer, workers) -> (waypoints, isochrones)\n"
    "\n"
    "The least-time route of each element of a batch from `start` to `end`\n"
    "through the forecast: the arrays of `answer` (status, nodes, edges,\n"
    "arrival) filled, and per route in C order its waypoints (n, 2) and, with\n"
    "`isochrones`, its fronts (time (L,), position (L, K, 2)). The low-level\n"
    "call under hullvex_voyage.route, which prepares every argument.";

PyObject* route(PyObject* module, PyObject* const* args, Py_ssize_t count);

}  // namespace hullvex::voyage_binding
