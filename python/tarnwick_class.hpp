// The class `Tarnwick`: one shared Memory per instance, the seventeen memory operations as
// methods and the static constructor `in_memory`. Needs the interpreter lock.
#pragma once

#include <Python.h>

#include <string>

namespace tarnwick::python {

// The class object, created on first use and kept for the life of the process (borrowed
// reference); null with a Python exception set when it cannot be created.
PyObject* tarnwick_type();

// A leading "~/" replaced by HOME and "/" when HOME is set and valid UTF-8; else `path` unchanged.
std::string expand_home(const std::string& path);

}  // namespace tarnwick::python
