/*
 * Turns the positional tuple and keyword dict of a Python call into one borrowed object per
 * parameter, then converts those objects into C++ values, raising TypeErrors worded like the
 * interpreter's own. bind_arguments fills `out` in the order of sig.names, leaving nullptr for a
 * parameter not given. The to_* converters then read those slots and treat nullptr as absent where
 * they allow it. Each binder and converter returns false with a Python exception set, and true
 * otherwise.
 */
#include "python/args.hpp"

#include <string>

#include "python/pyref.hpp"

namespace tarnwick::python {
namespace {

void raise_type_error(const char* name, const std::string& reason) {
  // The name is null for values that have none, such as the items of an argument list; those get
  // the bare reason.
  if (name != nullptr) {
    PyErr_Format(PyExc_TypeError, "argument '%s': %s", name, reason.c_str());
  } else {
    PyErr_SetString(PyExc_TypeError, reason.c_str());
  }
}

void raise_cannot_convert(const char* name, PyObject* value, const char* target) {
  raise_type_error(name,
                   "'" + type_name(value) + "' object cannot be converted to '" + target + "'");
}

// Puts the parameter's name in front of a pending TypeError; other errors stay as they are.
void name_pending_type_error(const char* name) {
  if (name == nullptr || !PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // The pending error is taken off so its message can be read. If that text cannot be made, the
  // error raised while making it is the one left pending.
  PyErr_Fetch(&type, &value, &traceback);
  PyRef t(type), v(value), tb(traceback);
  // v can be null when the error was set without a value; the message then ends after "argument
  // 'x': ".
  PyRef text(v ? PyObject_Str(v.get()) : PyUnicode_FromString(""));
  if (!text) return;
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, text.get());
}

// A slot left null by bind_arguments counts as None.
bool is_none(PyObject* value) { return value == nullptr || value == Py_None; }

// "'a'", "'a' and 'b'", "'a', 'b' and 'c'", as the interpreter lists missing arguments.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // With three names, i = 1 adds ", " and i = 2 adds " and ".
    if (i > 0) out += (i + 1 == names.size()) ? " and " : ", ";
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

}  // namespace

std::string type_name(PyObject* obj) {
  // Any failure to read __name__ falls back to "object", and the error is cleared.
  PyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
  if (name && PyUnicode_Check(name.get())) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (utf8 != nullptr) return std::string(utf8, static_cast<size_t>(size));
  }
  PyErr_Clear();
  return "object";
}

bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  // Every slot starts null so that later steps can tell a given argument from a missing one.
  for (Py_ssize_t i = 0; i < sig.count; ++i) out[i] = nullptr;
  const Py_ssize_t given = args != nullptr ? PyTuple_Size(args) : 0;
  if (given < 0) return false;
  // When every parameter is required, the message uses the fixed-count form. Otherwise it gives
  // the range: with required 1, count 3 and 4 given, it reads "f takes from 1 to 3 positional
  // arguments but 4 were given".
  if (given > sig.count) {
    if (sig.required == sig.count) {
      PyErr_Format(PyExc_TypeError, "%s takes %zd positional argument%s but %zd were given",
                   sig.callable, sig.count, sig.count == 1 ? "" : "s", given);
    } else {
      PyErr_Format(PyExc_TypeError,
                   "%s takes from %zd to %zd positional arguments but %zd were given", sig.callable,
                   sig.required, sig.count, given);
    }
    return false;
  }
  // PyTuple_GetItem returns borrowed references, so `out` owns nothing.
  for (Py_ssize_t i = 0; i < given; ++i) out[i] = PyTuple_GetItem(args, i);

  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // Keywords are matched after the positions, so a keyword that names a slot a positional
    // argument already filled is reported as multiple values.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%s keywords must be strings", sig.callable);
        return false;
      }
      Py_ssize_t index = -1;
      for (Py_ssize_t i = 0; i < sig.count; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0) {
          index = i;
          break;
        }
      }
      if (index < 0) {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig.callable,
                     key);
        return false;
      }
      if (out[index] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.callable,
                     sig.names[index]);
        return false;
      }
      out[index] = value;
    }
  }

  std::vector<const char*> missing;
  // Only the first sig.required names are checked, so required parameters must come first in the
  // signature, and the rest may stay null.
  for (Py_ssize_t i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) missing.push_back(sig.names[i]);
  }
  if (!missing.empty()) {
    // For example, missing a and c gives "f missing 2 required positional arguments: 'a' and 'c'".
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional argument%s: %s", sig.callable,
                 missing.size(), missing.size() == 1 ? "" : "s", quoted_list(missing).c_str());
    return false;
  }
  return true;
}

bool to_text(const char* name, PyObject* value, std::string& out) {
  // Only str is taken; bytes and other objects are refused, not converted.
  if (!PyUnicode_Check(value)) {
    raise_cannot_convert(name, value, "str");
    return false;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
  // This fails with the interpreter's error when the text holds lone surrogates, which UTF-8
  // cannot encode.
  if (utf8 == nullptr) return false;
  out.assign(utf8, static_cast<size_t>(size));
  return true;
}

bool to_opt_text(const char* name, PyObject* value, std::optional<std::string>& out) {
  if (is_none(value)) {
    out.reset();
    return true;
  }
  std::string text;
  if (!to_text(name, value, text)) return false;
  out = std::move(text);
  return true;
}

bool to_opt_count(const char* name, PyObject* value, std::optional<uint64_t>& out) {
  if (is_none(value)) {
    out.reset();
    return true;
  }
  // __index__ takes ints and int-like objects but not floats, and a TypeError it raises gains the
  // parameter's name.
  PyRef index(PyNumber_Index(value));
  if (!index) {
    name_pending_type_error(name);
    return false;
  }
  const unsigned long long n = PyLong_AsUnsignedLongLong(index.get());
  // Negative values and values above 2^64 - 1 raise OverflowError, which keeps its own message
  // without the name.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = static_cast<uint64_t>(n);
  return true;
}

bool to_opt_number(const char* name, PyObject* value, std::optional<double>& out) {
  if (is_none(value)) {
    out.reset();
    return true;
  }
  const double d = PyFloat_AsDouble(value);
  // -1.0 is a legal result, so only PyErr_Occurred tells a failure apart.
  if (d == -1.0 && PyErr_Occurred()) {
    name_pending_type_error(name);
    return false;
  }
  out = d;
  return true;
}

bool to_opt_flag(const char* name, PyObject* value, std::optional<bool>& out) {
  if (is_none(value)) {
    out.reset();
    return true;
  }
  // Only True and False are accepted; 0, 1 and other truthy objects are refused.
  if (!PyBool_Check(value)) {
    raise_cannot_convert(name, value, "bool");
    return false;
  }
  out = value == Py_True;
  return true;
}

bool to_flag(const char* name, PyObject* value, bool& out) {
  // An absent flag reads as false, but None is refused, unlike in to_opt_flag.
  if (value == nullptr) {
    out = false;
    return true;
  }
  if (!PyBool_Check(value)) {
    raise_cannot_convert(name, value, "bool");
    return false;
  }
  out = value == Py_True;
  return true;
}

bool to_id(const char* name, PyObject* value, int64_t& out) {
  PyRef index(PyNumber_Index(value));
  if (!index) {
    name_pending_type_error(name);
    return false;
  }
  const long long n = PyLong_AsLongLong(index.get());
  // Values beyond the long long range raise OverflowError without the parameter's name.
  if (n == -1 && PyErr_Occurred()) return false;
  out = static_cast<int64_t>(n);
  return true;
}

bool to_opt_id_list(const char* name, PyObject* value, std::optional<std::vector<int64_t>>& out) {
  if (is_none(value)) {
    out.reset();
    return true;
  }
  // A str is itself a sequence, so it is refused explicitly with the same message given for
  // argument lists.
  if (PyUnicode_Check(value)) {
    raise_type_error(name, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(value)) {
    raise_cannot_convert(name, value, "Sequence");
    return false;
  }
  const Py_ssize_t size = PySequence_Size(value);
  if (size < 0) return false;
  std::vector<int64_t> ids;
  ids.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyRef item(PySequence_GetItem(value, i));
    if (!item) return false;
    int64_t id = 0;
    // An item's error names the whole parameter, not the item's position.
    if (!to_id(name, item.get(), id)) return false;
    ids.push_back(id);
  }
  out = std::move(ids);
  return true;
}

bool to_argument_list(PyObject* value, std::vector<std::string>& out) {
  if (PyUnicode_Check(value)) {
    raise_type_error(nullptr, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(value)) {
    raise_cannot_convert(nullptr, value, "Sequence");
    return false;
  }
  const Py_ssize_t size = PySequence_Size(value);
  if (size < 0) return false;
  // out is cleared only after the outer checks pass; if an item fails, it keeps the items already
  // converted.
  out.clear();
  out.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyRef item(PySequence_GetItem(value, i));
    if (!item) return false;
    if (!PyUnicode_Check(item.get())) {
      raise_cannot_convert(nullptr, item.get(), "str");
      return false;
    }
    // As os.fsencode: the bytes the interpreter decoded the argument from, those that are not
    // UTF-8 included (it holds them as surrogate escapes).
    PyRef bytes(PyUnicode_EncodeFSDefault(item.get()));
    if (!bytes) return false;
    char* data = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &length) < 0) return false;
    out.emplace_back(data, static_cast<size_t>(length));
  }
  return true;
}

}  // namespace tarnwick::python
