// Keeps C++ exceptions out of the interpreter: every function the interpreter calls runs its
// body through guarded(), which turns an exception into a Python one. Needs the interpreter lock.
//
// The one unwind let through is the forced unwind (abi::__forced_unwind) that ends a thread the
// interpreter stops, such as a daemon thread taking the lock back at exit: it must pass every
// frame up to the thread's start, or the process aborts. So these functions are not noexcept.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include <exception>
#include <new>

namespace tarnwick::python {

template <class Body>
PyObject* guarded(Body&& body) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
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
PyObject* guarded_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return F(self, args, kwargs); });
}

template <PyObject* (*F)(PyObject*, PyObject*)>
PyObject* guarded_call(PyObject* self, PyObject* arg) {
  return guarded([&] { return F(self, arg); });
}

}  // namespace tarnwick::python
