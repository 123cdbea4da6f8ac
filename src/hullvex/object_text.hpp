// How Python objects are shown inside messages.
#pragma once

#include <optional>

#include "hullvex/fatal.hpp"
#include "pyshared/python.hpp"

namespace hullvex::binding {

// str(object) as UTF-8. Unpaired surrogates are shown as U+FFFD rather than
// failing. Nothing, with the interpreter's exception left set, when str()
// itself raises.
std::optional<Text> str_text(PyObject* object);

// str(object) as UTF-8 for a message. A str() that raises is reported as
// unraisable and replaced by "<unprintable ... object>": a message must not
// fail because the object it names cannot be printed.
Text object_text(PyObject* object);

// The type's qualified name, or "<failed to extract type name>".
Text qualified_type_name(PyTypeObject* type);

// "'{type}' object cannot be converted to '{target}'"
Text type_mismatch_message(PyTypeObject* type, const char* target);

}  // namespace hullvex::binding
