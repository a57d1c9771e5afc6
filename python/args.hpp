// Argument binding and conversion for the module's functions: the callers' positional and keyword
// arguments matched against a parameter list, then each value converted by its kind. Every
// function needs the interpreter lock; `false` means a Python exception is set.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::python {

struct Signature {
  const char* callable;      // as named in messages, e.g. "Tarnwick.search_facts()"
  const char* const* names;  // parameter names, in order
  Py_ssize_t count;          // number of parameters
  Py_ssize_t required;       // the first `required` parameters have no default
};

// Fills out[0 .. count) with borrowed references, null for a parameter not given. Raises
// TypeError for too many positional arguments, an unexpected keyword, a value given twice or a
// missing required argument.
bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// The type name of `obj` as Python shows it ("bytes", "PosixPath").
std::string type_name(PyObject* obj);

// Kinds of parameters. An absent value (null) or None becomes an empty optional; a conversion
// error is a TypeError "argument '<name>': <reason>"; out-of-range numbers raise the
// interpreter's OverflowError and unencodable text its UnicodeEncodeError, both unchanged.
bool to_text(const char* name, PyObject* value, std::string& out);
bool to_opt_text(const char* name, PyObject* value, std::optional<std::string>& out);
// Anything with __index__ (int, bool), fitting in 64 unsigned bits.
bool to_opt_count(const char* name, PyObject* value, std::optional<uint64_t>& out);
// Anything Python turns into a float.
bool to_opt_number(const char* name, PyObject* value, std::optional<double>& out);
// A bool only.
bool to_opt_flag(const char* name, PyObject* value, std::optional<bool>& out);
// A bool only, None refused; false when absent.
bool to_flag(const char* name, PyObject* value, bool& out);
// Anything with __index__, fitting in 64 signed bits.
bool to_id(const char* name, PyObject* value, int64_t& out);
// Any sequence of ids except a str.
bool to_opt_id_list(const char* name, PyObject* value, std::optional<std::vector<int64_t>>& out);

// A sequence of str (not a str itself), such as sys.argv, as the bytes the system handed the
// process: each item encoded as os.fsencode does. Errors carry no argument name.
bool to_argument_list(PyObject* value, std::vector<std::string>& out);

}  // namespace tarnwick::python
