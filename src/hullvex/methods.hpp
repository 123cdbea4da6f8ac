// The three entry points of NavCalc as the interpreter calls them.
#pragma once

#include "pyshared/python.hpp"

namespace hullvex::binding {

PyObject* navcalc_new(PyTypeObject* subtype, PyObject* arguments, PyObject* keywords);
PyObject* navcalc_setup(PyObject* self, PyObject* const* arguments, Py_ssize_t positional,
                        PyObject* keyword_names);
PyObject* navcalc_compute(PyObject* self, PyObject* const* arguments, Py_ssize_t positional,
                          PyObject* keyword_names);

}  // namespace hullvex::binding
