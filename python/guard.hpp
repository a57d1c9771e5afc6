// Keeps C++ exceptions out of the interpreter: every function the interpreter calls runs its
// body through guarded(), which turns an exception into a Python one. Needs the interpreter lock.
#pragma once

#include <Python.h>

#include <exception>
#include <new>

namespace tarnwick::python {

template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown internal error");
  }
  return nullptr;
}

template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyObject* guarded_call(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&] { return F(self, args, kwargs); });
}

template <PyObject* (*F)(PyObject*, PyObject*)>
PyObject* guarded_call(PyObject* self, PyObject* arg) noexcept {
  return guarded([&] { return F(self, arg); });
}

}  // namespace tarnwick::python
