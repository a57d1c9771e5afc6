// The extension module `tarnwick`: single-phase initialisation, made once per process and refused
// in any interpreter but the first that imports it.
#include <Python.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/run.hpp"
#include "python/args.hpp"
#include "python/guard.hpp"
#include "python/pyref.hpp"
#include "python/tarnwick_class.hpp"

namespace tarnwick::python {
namespace {

constexpr char kVersion[] = "0.10.0";
constexpr int64_t kNoInterpreter = -1;

int64_t g_interpreter_id = kNoInterpreter;  // the interpreter that first imported the module
PyObject* g_module = nullptr;               // the module, once made

// Flushes Python's buffered standard streams so that what the program writes comes after them.
void flush_python_streams() {
  for (const char* name : {"stdout", "stderr"}) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (stream == nullptr || stream == Py_None) continue;
    PyRef result(PyObject_CallMethod(stream, "flush", nullptr));
    if (!result) PyErr_Clear();
  }
}

// While a command runs, Ctrl-C gets the default action and ends the process (after the command's
// own clean-up), as for the standalone program: Python's own handler would only note the signal
// until the command returned. An ignored Ctrl-C (a background job of a script, `trap '' INT`)
// stays ignored, as the standalone program keeps it.
class DefaultSigint {
 public:
  DefaultSigint() {
    struct sigaction current {};
    if (sigaction(SIGINT, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) return;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    active_ = sigaction(SIGINT, &dfl, &saved_) == 0;
  }
  ~DefaultSigint() {
    if (active_) sigaction(SIGINT, &saved_, nullptr);
  }
  DefaultSigint(const DefaultSigint&) = delete;
  DefaultSigint& operator=(const DefaultSigint&) = delete;

 private:
  struct sigaction saved_ {};
  bool active_ = false;
};

PyObject* py_main(PyObject* /*module*/, PyObject* /*unused*/) {
  PyRef sys(PyImport_ImportModule("sys"));
  if (!sys) return nullptr;
  PyRef argv(PyObject_GetAttrString(sys.get(), "argv"));
  if (!argv) return nullptr;
  std::vector<std::string> items;
  if (!to_argument_list(argv.get(), items)) return nullptr;
  if (items.empty()) {
    PyErr_SetString(PyExc_ValueError, "sys.argv is empty: the program name is missing");
    return nullptr;
  }
  const std::vector<std::string> args(items.begin() + 1, items.end());
  flush_python_streams();

  // The interpreter lock stays held for the whole command: it runs no Python code, and the
  // threads it starts never touch the interpreter.
  int code = 1;
  {
    DefaultSigint sigint;
    code = cli::run(args);
  }
  return PyLong_FromLong(code);
}

PyMethodDef kMainDef = {
    "_main", guarded_call<py_main>, METH_NOARGS,
    "_main()\n--\n\n"
    "Console-script entry point of the `tarnwick` command. Forwards to the\n"
    "command-line dispatcher, so that users who install the package get the\n"
    "full command surface: the MCP stdio server by default, plus\n"
    "stats/sleep/setconfig/\xe2\x80\xa6. Reads Python's sys.argv (the process's own\n"
    "argument vector also carries the interpreter path, so there is no fixed\n"
    "skip count); the returned int becomes the exit code through sys.exit."};

// No per-module state (m_size 0): a repeated import calls the init function again, which hands
// back the one module object.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "tarnwick",
    "tarnwick: an agent memory system with a causal core.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Adds `value` (a new reference, consumed) as `name` and appends the name to __all__.
bool add_exported(PyObject* module, const char* name, PyObject* value) {
  PyRef owned(value);
  if (!owned) return false;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  PyRef all_ref(all);
  if (!all_ref) {
    PyErr_Clear();
    all_ref = PyRef(PyList_New(0));
    if (!all_ref || PyModule_AddObjectRef(module, "__all__", all_ref.get()) < 0) return false;
  }
  PyRef name_obj(PyUnicode_FromString(name));
  if (!name_obj || PyList_Append(all_ref.get(), name_obj.get()) < 0) return false;
  return PyModule_AddObjectRef(module, name, owned.get()) == 0;
}

PyObject* make_module() {
  PyRef module(PyModule_Create(&kModuleDef));
  if (!module) return nullptr;

  PyObject* type = tarnwick_type();  // borrowed
  if (type == nullptr) return nullptr;
  Py_INCREF(type);
  if (!add_exported(module.get(), "Tarnwick", type)) return nullptr;

  PyRef module_name(PyUnicode_FromString("tarnwick"));
  if (!module_name) return nullptr;
  PyRef main_fn(PyCFunction_NewEx(&kMainDef, nullptr, module_name.get()));
  if (!main_fn) return nullptr;
  PyRef main_name(PyObject_GetAttrString(main_fn.get(), "__name__"));
  if (!main_name) return nullptr;
  Py_ssize_t size = 0;
  const char* main_name_utf8 = PyUnicode_AsUTF8AndSize(main_name.get(), &size);
  if (main_name_utf8 == nullptr) return nullptr;
  if (!add_exported(module.get(), main_name_utf8, main_fn.release())) return nullptr;

  if (!add_exported(module.get(), "__version__", PyUnicode_FromString(kVersion))) return nullptr;
  return module.release();
}

}  // namespace
}  // namespace tarnwick::python

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tarnwick() {
  using namespace tarnwick::python;
  PyInterpreterState* interp = PyInterpreterState_Get();
  const int64_t id = PyInterpreterState_GetID(interp);
  if (id == -1 && PyErr_Occurred()) return nullptr;
  int64_t expected = kNoInterpreter;
  if (!__atomic_compare_exchange_n(&g_interpreter_id, &expected, id, false, __ATOMIC_SEQ_CST,
                                   __ATOMIC_SEQ_CST) &&
      expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "the tarnwick module does not support sub-interpreters; import it in the "
                    "main interpreter only");
    return nullptr;
  }
  if (g_module != nullptr) {
    Py_INCREF(g_module);
    return g_module;
  }
  PyObject* module = make_module();
  if (module == nullptr) return nullptr;
  Py_INCREF(module);
  g_module = module;
  return module;
}
