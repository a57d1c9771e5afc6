/*
 * Exposes the core memory as the Python class `tarnwick.Tarnwick`. `Tarnwick(db_path)` and the
 * static `in_memory()` open a store, build a `Memory` and store a heap-allocated `shared_ptr` to
 * it in the new instance. Each method follows the same path: bind the caller's arguments with
 * `TW_BIND`, convert each value by its kind, then hand a lambda to `call_core`. `call_core` runs
 * the core operation with the interpreter lock released and returns its text as a str. Every entry
 * point is reached through `guarded`, and the type itself is built lazily from `kSpec` by
 * `tarnwick_type()`.
 */
#include "python/tarnwick_class.hpp"

#include <cxxabi.h>

#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/lib.hpp"
#include "core/config/config.hpp"
#include "core/memory/causal.hpp"
#include "core/memory/memory.hpp"
#include "core/memory/ops/counterfactual.hpp"
#include "core/memory/ops/record_decision.hpp"
#include "core/memory/ops/record_fact.hpp"
#include "core/memory/ops/remember.hpp"
#include "core/memory/ops/resolve_updates.hpp"
#include "core/memory/ops/warm_caches.hpp"
#include "core/memory/ops/search_causal.hpp"
#include "core/memory/ops/search_facts.hpp"
#include "core/memory/ops/search_memory.hpp"
#include "core/memory/ops/trace_cause.hpp"
#include "core/store/pool.hpp"
#include "python/args.hpp"
#include "python/guard.hpp"
#include "python/pyref.hpp"

namespace tarnwick::python {
namespace {

using memory::Memory;
using SharedMemory = std::shared_ptr<Memory>;

// Label handed to every `Memory` built here, by both the file-backed and the in-memory
// constructor.
constexpr std::string_view kServerLabel = "core";

// Instance layout: the PyObject header must come first so that the pointer casts between
// `PyObject*` and `TarnwickObject*` are valid. The default tp_alloc zero-fills the object, so
// `memory` is null until `wrap_memory` stores the box.
struct TarnwickObject {
  PyObject ob_base;
  SharedMemory* memory;  // owned; set by the constructors, released by dealloc
};

// Strong reference kept for the life of the process. It stays null after a failed
// `PyType_FromSpec`, so the next `tarnwick_type()` call tries again.
PyObject* g_type = nullptr;  // the class, once created

// The view points into the optional's own string, so it is valid only while `s` lives. Each
// method's locals outlive its `call_core` call, which keeps the views valid.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// Creates an instance holding `memory`; on failure the reference is simply dropped.
PyObject* wrap_memory(PyTypeObject* type, SharedMemory memory) {
  // The type is a heap type built from a spec, so its allocator is read through its slot rather
  // than a struct field.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  try {
    // If this `new` throws, the instance is still zero-filled, so the `Py_DECREF` below runs
    // `tarnwick_dealloc` with a null box. Deleting a null pointer is harmless.
    reinterpret_cast<TarnwickObject*>(self)->memory = new SharedMemory(std::move(memory));
  } catch (const std::bad_alloc&) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  return self;
}

// Runs one core operation on the instance's Memory with the interpreter lock released and
// returns its answer as a str. The operation holds its own reference to the Memory while the
// interpreter lock is released.
template <class Op>
PyObject* call_core(PyObject* self, Op&& op) {
  // Refuses both a missing box and an empty `shared_ptr` before anything is dereferenced.
  SharedMemory* held = reinterpret_cast<TarnwickObject*>(self)->memory;
  if (held == nullptr || !*held) {
    PyErr_SetString(PyExc_RuntimeError, "Tarnwick object has no memory");
    return nullptr;
  }
  // The copy is taken while the interpreter lock is still held, which is the last moment the
  // instance's fields may be read.
  SharedMemory memory = *held;
  std::string answer;
  std::string failure;
  bool ok = true;
  // From here until `PyEval_RestoreThread` no Python API may be called. Failures are therefore
  // captured as plain strings and turned into a Python exception only after the lock is back.
  PyThreadState* released = PyEval_SaveThread();
  try {
    answer = op(*memory);
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended (see guard.hpp)
  } catch (const std::exception& e) {
    ok = false;
    failure = e.what();
  } catch (...) {
    ok = false;
    failure = "unknown internal error";
  }
  // Every path except the rethrown forced unwind reaches this line, so the lock is held again
  // before `PyErr_SetString` or any str construction.
  PyEval_RestoreThread(released);
  if (!ok) {
    PyErr_SetString(PyExc_RuntimeError, failure.c_str());
    return nullptr;
  }
  // "replace" turns invalid UTF-8 from the core into U+FFFD instead of raising. An empty answer
  // becomes an empty str.
  return PyUnicode_DecodeUTF8(answer.data(), static_cast<Py_ssize_t>(answer.size()), "replace");
}

// Implements `Tarnwick(db_path)`, which has exactly one parameter and it is required.
// `bind_arguments` rejects extra positionals, unknown keywords and a missing `db_path`.
PyObject* tarnwick_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"db_path"};
  static const Signature kSig{"Tarnwick()", kNames, 1, 1};
  PyObject* v[1];
  if (!bind_arguments(kSig, args, kwargs, v)) return nullptr;
  std::string path;
  if (!to_text("db_path", v[0], path)) return nullptr;
  // The home directory is expanded before the directory is prepared, so "~/x.db" is created under
  // HOME rather than in a directory literally named "~".
  path = expand_home(path);

  // Opening and migrating keep the interpreter lock on purpose: other threads wait for a ready
  // store instead of racing the migration.
  if (Status dir = cli::prepare_db_dir(path); !dir.ok()) {
    PyErr_Format(PyExc_RuntimeError, "failed to create db dir: %s", dir.error().message().c_str());
    return nullptr;
  }
  SharedMemory memory;
  try {
    // The store reports ordinary failure through `Result`. Thrown exceptions are caught below and
    // get the same "failed to open memory db" prefix.
    Result<store::CausalStore> store = store::open_file(path);
    if (!store.ok()) {
      PyErr_Format(PyExc_RuntimeError, "failed to open memory db: %s",
                   store.error().message().c_str());
      return nullptr;
    }
    memory = std::make_shared<Memory>(std::move(store).value(), std::string(kServerLabel));
    // Only file-backed instances start the read-cache prewarm; `in_memory()` does not.
    memory::spawn_prewarm(memory, &memory::warm_read_caches);
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "failed to open memory db: %s", e.what());
    return nullptr;
  }
  // `wrap_memory` sits outside the try block because it handles its own allocation failure.
  return wrap_memory(type, std::move(memory));
}

// With `METH_STATIC` the function receives no class object, so it fetches the cached type itself.
// The returned reference is borrowed and is used only to allocate the instance.
PyObject* tarnwick_in_memory(PyObject* /*unused*/, PyObject* /*unused*/) {
  PyObject* type = tarnwick_type();
  if (type == nullptr) return nullptr;
  SharedMemory memory;
  try {
    Result<store::CausalStore> store = store::open_in_memory();
    if (!store.ok()) {
      PyErr_Format(PyExc_RuntimeError, "failed to open memory db: %s",
                   store.error().message().c_str());
      return nullptr;
    }
    memory = std::make_shared<Memory>(std::move(store).value(), std::string(kServerLabel));
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "failed to open memory db: %s", e.what());
    return nullptr;
  }
  return wrap_memory(reinterpret_cast<PyTypeObject*>(type), std::move(memory));
}

// A heap-type instance holds a reference to its type. The type is therefore saved before the
// object is freed and released last, and the memory it points to is never touched after `free_fn`.
void tarnwick_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // The last release flushes the co-activation buffer and closes the store's connections.
  delete std::exchange(reinterpret_cast<TarnwickObject*>(self)->memory, nullptr);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// Declares the names table, the parameter count, a static `Signature` and the bound-value array
// `v`, then returns null from the enclosing method if binding fails. It expects `args` and
// `kwargs` in scope, and `callable` must be a string literal because it is concatenated at compile
// time. Example: `TW_BIND("remember", 1, "messages", "date")` gives "Tarnwick.remember()" with a
// count of 2; `v[1]` is null when `date` is omitted.
#define TW_BIND(callable, required, ...)                                            \
  static const char* const kNames[] = {__VA_ARGS__};                                \
  constexpr Py_ssize_t kCount = sizeof(kNames) / sizeof(kNames[0]);                 \
  static const Signature kSig{"Tarnwick." callable "()", kNames, kCount, required}; \
  PyObject* v[kCount];                                                              \
  if (!bind_arguments(kSig, args, kwargs, v)) return nullptr

// Seven parameters, of which the first four are required. Each conversion reads `v` at the same
// index as its name in the list, and the `||` chain stops at the first failure, leaving its
// exception set.
PyObject* m_record_decision(PyObject* self, PyObject* args, PyObject* kwargs) {
  TW_BIND("record_decision", 4, "decision", "outcome", "relation", "task_tag", "confidence_source",
          "context", "influenced_by");
  std::string decision, outcome, relation, task_tag;
  std::optional<std::string> confidence_source, context;
  std::optional<std::vector<int64_t>> influenced_by;
  if (!to_text("decision", v[0], decision) || !to_text("outcome", v[1], outcome) ||
      !to_text("relation", v[2], relation) || !to_text("task_tag", v[3], task_tag) ||
      !to_opt_text("confidence_source", v[4], confidence_source) ||
      !to_opt_text("context", v[5], context) ||
      !to_opt_id_list("influenced_by", v[6], influenced_by)) {
    return nullptr;
  }
  // The lambda captures the locals by reference. That is valid because `call_core` runs it
  // synchronously, before this frame returns.
  return call_core(self, [&](Memory& m) {
    return memory::record_decision(m, decision, outcome, relation, task_tag,
                                   view(confidence_source), view(context), influenced_by);
  });
}

// `messages` is required; omitting `date` or passing None leaves it empty, so the core receives
// `std::nullopt`.
PyObject* m_remember(PyObject* self, PyObject* args, PyObject* kwargs) {
  TW_BIND("remember", 1, "messages", "date");
  std::string messages;
  std::optional<std::string> date;
  if (!to_text("messages", v[0], messages) || !to_opt_text("date", v[1], date)) return nullptr;
  return call_core(self, [&](Memory& m) { return memory::remember(m, messages, view(date)); });
}

// No parameter is required, so a bare `search_causal()` passes an empty optional for every
// argument.
PyObject* m_search_causal(PyObject* self, PyObject* args, PyObject* kwargs) {
  TW_BIND("search_causal", 0, "task_tag", "query", "limit", "detail_level", "max_tokens",
          "explain");
  std::optional<std::string> task_tag, query, detail_level;
  std::optional<uint64_t> limit, max_tokens;
  std::optional<bool> explain;
  if (!to_opt_text("task_tag", v[0], task_tag) || !to_opt_text("query", v[1], query) ||
      !to_opt_count("limit", v[2], limit) || !to_opt_text("detail_level", v[3], detail_level) ||
      !to_opt_count("max_tokens", v[4], max_tokens) || !to_opt_flag("explain", v[5], explain)) {
    return nullptr;
  }
  return call_core(self, [&](Memory& m) {
    return memory::search_causal(m, view(task_tag), view(query), limit, view(detail_level),
                                 max_tokens, explain);
  });
}

// `replace_same_key` may be absent, None or a bool. Both absent and None become `false` when the
// lambda calls `value_or(false)`.
PyObject* m_record_fact(PyObject* self, PyObject* args, PyObject* kwargs) {
  TW_BIND("record_fact", 2, "key", "value", "scope", "confidence", "replace_same_key");
  std::string key, value;
  std::optional<std::string> scope;
  std::optional<double> confidence;
  std::optional<bool> replace_same_key;
  if (!to_text("key", v[0], key) || !to_text("value", v[1], value) ||
      !to_opt_text("scope", v[2], scope) || !to_opt_number("confidence", v[3], confidence) ||
      !to_opt_flag("replace_same_key", v[4], replace_same_key)) {
    return nullptr;
  }
  return call_core(self, [&](Memory& m) {
    return memory::record_fact(m, key, value, view(scope), confidence,
                               replace_same_key.value_or(false));
  });
}

// All three parameters are optional. `limit` accepts only integer-like values that fit in 64
// unsigned bits.
PyObject* m_search_facts(PyObject* self, PyObject* args, PyObject* kwargs) {
  TW_BIND("search_facts", 0, "query", "scope", "limit");
  std::optional<std::string> query, scope;
  std::optional<uint64_t> limit;
  if (!to_opt_text("query", v[0], query) || !to_opt_text("scope", v[1], scope) ||
      !to_opt_count("limit", v[2], limit)) {
    return nullptr;
  }
  return call_core(
      self, [&](Memory& m) { return memory::search_facts(m, view(query), view(scope), limit); });
}

// `query` is the only required parameter. The remaining six follow the same conversions as
// `search_causal`, with `scope` added.
PyObject* m_search_memory(PyObject* self, PyObject* args, PyObject* kwargs) {
  TW_BIND("search_memory", 1, "query", "task_tag", "scope", "limit", "detail_level", "max_tokens",
          "explain");
  std::string query;
  std::optional<std::string> task_tag, scope, detail_level;
  std::optional<uint64_t> limit, max_tokens;
  std::optional<bool> explain;
  if (!to_text("query", v[0], query) || !to_opt_text("task_tag", v[1], task_tag) ||
      !to_opt_text("scope", v[2], scope) || !to_opt_count("limit", v[3], limit) ||
      !to_opt_text("detail_level", v[4], detail_level) ||
      !to_opt_count("max_tokens", v[5], max_tokens) || !to_opt_flag("explain", v[6], explain)) {
    return nullptr;
  }
  return call_core(self, [&](Memory& m) {
    return memory::search_memory(m, query, view(task_tag), view(scope), limit, view(detail_level),
                                 max_tokens, explain);
  });
}

// One required text argument and nothing else.
PyObject* m_trace_cause(PyObject* self, PyObject* args, PyObject* kwargs) {
  TW_BIND("trace_cause", 1, "outcome_description");
  std::string outcome_description;
  if (!to_text("outcome_description", v[0], outcome_description)) return nullptr;
  return call_core(self, [&](Memory& m) { return memory::trace_cause(m, outcome_description); });
}

// `min_confidence` goes through the float conversion, while `max_depth` and `limit` go through the
// unsigned-count conversion. When they are absent, the core applies its own defaults.
PyObject* m_trace_cause_chain(PyObject* self, PyObject* args, PyObject* kwargs) {
  TW_BIND("trace_cause_chain", 1, "outcome_description", "max_depth", "min_confidence", "limit");
  std::string outcome_description;
  std::optional<uint64_t> max_depth, limit;
  std::optional<double> min_confidence;
  if (!to_text("outcome_description", v[0], outcome_description) ||
      !to_opt_count("max_depth", v[1], max_depth) ||
      !to_opt_number("min_confidence", v[2], min_confidence) ||
      !to_opt_count("limit", v[3], limit)) {
    return nullptr;
  }
  return call_core(self, [&](Memory& m) {
    return memory::trace_cause_chain(m, outcome_description, max_depth, min_confidence, limit);
  });
}

// `edge_id` must be integer-like and fit in 64 signed bits; larger values raise OverflowError
// unchanged.
PyObject* m_invalidate_decision(PyObject* self, PyObject* args, PyObject* kwargs) {
  TW_BIND("invalidate_decision", 1, "edge_id", "reason");
  int64_t edge_id = 0;
  std::optional<std::string> reason;
  if (!to_id("edge_id", v[0], edge_id) || !to_opt_text("reason", v[1], reason)) return nullptr;
  return call_core(
      self, [&](Memory& m) { return memory::invalidate_decision(m, edge_id, view(reason)); });
}

// `apply` uses the strict flag conversion: it must be a real bool, None is refused and an omitted
// value stays `false`, so a bare call only previews.
PyObject* m_resolve_updates(PyObject* self, PyObject* args, PyObject* kwargs) {
  TW_BIND("resolve_updates", 0, "limit", "apply");
  std::optional<uint64_t> limit;
  bool apply = false;
  if (!to_opt_count("limit", v[0], limit) || !to_flag("apply", v[1], apply)) return nullptr;
  return call_core(self, [&](Memory& m) { return memory::resolve_updates(m, limit, apply); });
}

// Same shape as `search_facts`, with `task_tag` in place of `scope`.
PyObject* m_search_patterns(PyObject* self, PyObject* args, PyObject* kwargs) {
  TW_BIND("search_patterns", 0, "query", "task_tag", "limit");
  std::optional<std::string> query, task_tag;
  std::optional<uint64_t> limit;
  if (!to_opt_text("query", v[0], query) || !to_opt_text("task_tag", v[1], task_tag) ||
      !to_opt_count("limit", v[2], limit)) {
    return nullptr;
  }
  return call_core(self, [&](Memory& m) {
    return memory::search_patterns(m, view(query), view(task_tag), limit);
  });
}

// Same argument handling as `invalidate_decision`, but the call goes to the pattern operation.
PyObject* m_invalidate_pattern(PyObject* self, PyObject* args, PyObject* kwargs) {
  TW_BIND("invalidate_pattern", 1, "edge_id", "reason");
  int64_t edge_id = 0;
  std::optional<std::string> reason;
  if (!to_id("edge_id", v[0], edge_id) || !to_opt_text("reason", v[1], reason)) return nullptr;
  return call_core(self,
                   [&](Memory& m) { return memory::invalidate_pattern(m, edge_id, view(reason)); });
}

// A single optional count.
PyObject* m_causal_directory(PyObject* self, PyObject* args, PyObject* kwargs) {
  TW_BIND("causal_directory", 0, "limit");
  std::optional<uint64_t> limit;
  if (!to_opt_count("limit", v[0], limit)) return nullptr;
  return call_core(self, [&](Memory& m) { return memory::causal_directory(m, limit); });
}

// `action` is required; `max_depth` and `limit` are unsigned counts.
PyObject* m_intervention_query(PyObject* self, PyObject* args, PyObject* kwargs) {
  TW_BIND("intervention_query", 1, "action", "task_tag", "max_depth", "limit");
  std::string action;
  std::optional<std::string> task_tag;
  std::optional<uint64_t> max_depth, limit;
  if (!to_text("action", v[0], action) || !to_opt_text("task_tag", v[1], task_tag) ||
      !to_opt_count("max_depth", v[2], max_depth) || !to_opt_count("limit", v[3], limit)) {
    return nullptr;
  }
  return call_core(self, [&](Memory& m) {
    return memory::intervention_query(m, action, view(task_tag), max_depth, limit);
  });
}

// Two required texts come first, so they may be given positionally or by keyword.
PyObject* m_counterfactual_query(PyObject* self, PyObject* args, PyObject* kwargs) {
  TW_BIND("counterfactual_query", 2, "decision", "alternative", "task_tag", "limit");
  std::string decision, alternative;
  std::optional<std::string> task_tag;
  std::optional<uint64_t> limit;
  if (!to_text("decision", v[0], decision) || !to_text("alternative", v[1], alternative) ||
      !to_opt_text("task_tag", v[2], task_tag) || !to_opt_count("limit", v[3], limit)) {
    return nullptr;
  }
  return call_core(self, [&](Memory& m) {
    return memory::counterfactual_query(m, decision, alternative, view(task_tag), limit);
  });
}

// Registered with `METH_NOARGS`, so it takes the two-parameter form and ignores its second
// argument.
PyObject* m_prediction_report(PyObject* self, PyObject* /*unused*/) {
  return call_core(self, [&](Memory& m) { return memory::prediction_report(m); });
}

// `calibrate` is converted as an unsigned count, not as a flag.
PyObject* m_reconstruct_lesson(PyObject* self, PyObject* args, PyObject* kwargs) {
  TW_BIND("reconstruct_lesson", 1, "query", "max_edges", "calibrate");
  std::string query;
  std::optional<uint64_t> max_edges, calibrate;
  if (!to_text("query", v[0], query) || !to_opt_count("max_edges", v[1], max_edges) ||
      !to_opt_count("calibrate", v[2], calibrate)) {
    return nullptr;
  }
  return call_core(
      self, [&](Memory& m) { return memory::reconstruct_lesson(m, query, max_edges, calibrate); });
}

#undef TW_BIND

// `PyMethodDef` stores a two-parameter `PyCFunction`. With `METH_KEYWORDS` the interpreter calls
// it with three arguments, so the three-parameter wrapper is cast through a generic function
// pointer.
template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyCFunction with_keywords() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded_call<F>));
}

// tp_new takes a `PyTypeObject*` first, which matches neither `guarded_call` form, so the
// constructor is wrapped by hand.
PyObject* tarnwick_new_guarded(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return tarnwick_new(type, args, kwargs); });
}

// Flags for methods taking both a positional tuple and a keyword dict, matching the calling form
// `TW_BIND` expects.
constexpr int kKw = METH_VARARGS | METH_KEYWORDS;

// The all-null entry ends the table. Each docstring's first line, followed by "--" and a blank
// line, is the form the interpreter uses as the method's text signature.
PyMethodDef kMethods[] = {
    {"in_memory", guarded_call<tarnwick_in_memory>, METH_NOARGS | METH_STATIC,
     "in_memory()\n--\n\n"
     "An ephemeral in-memory memory (tests, scratch use)."},
    {"record_decision", with_keywords<m_record_decision>(), kKw,
     "record_decision($self, decision, outcome, relation, task_tag, confidence_source=None, "
     "context=None, influenced_by=None)\n--\n\n"
     "Record a decision and its observed outcome as a tarnwick.\n"
     "Call AFTER acting on a decision and observing the result.\n"
     "relation: caused / enabled / prevented / no_effect.\n"
     "confidence_source: temporal / rule / llm_inferred / user_feedback.\n"
     "context: short situation description \xe2\x80\x94 same task_tag+context\n"
     "becomes a comparable branch (fork) for counterfactual queries.\n"
     "influenced_by: ids of past memories (the #N in search results /\n"
     "record responses) that influenced this decision (v18)."},
    {"remember", with_keywords<m_remember>(), kKw,
     "remember($self, messages, date=None)\n--\n\n"
     "Extract and store memories from conversation text (LLM auto-extracts\n"
     "facts, lessons, and causal edges). Zero-friction alternative to\n"
     "record_decision. date: YYYY-MM-DD, defaults to today."},
    {"search_causal", with_keywords<m_search_causal>(), kKw,
     "search_causal($self, task_tag=None, query=None, limit=None, detail_level=None, "
     "max_tokens=None, explain=None)\n--\n\n"
     "Search past decisions and their outcomes for situations similar to\n"
     "your current task. Call BEFORE a non-trivial decision.\n"
     "detail_level: l0 (summary), l1 (overview), l2 (full, default).\n"
     "explain=True appends a provenance tag per hit ([seed] / [spread \xe2\x80\xa6])."},
    {"record_fact", with_keywords<m_record_fact>(), kKw,
     "record_fact($self, key, value, scope=None, confidence=None, replace_same_key=None)\n--\n\n"
     "Record a flat fact (preference / tech_stack / config / project).\n"
     "Idempotent; set replace_same_key=True to retire outdated values under\n"
     "the same key+scope. scope: user (default) / session / agent."},
    {"search_facts", with_keywords<m_search_facts>(), kKw,
     "search_facts($self, query=None, scope=None, limit=None)\n--\n\n"
     "Search flat facts ('what is' information). Without a query, lists the\n"
     "most recently updated facts."},
    {"search_memory", with_keywords<m_search_memory>(), kKw,
     "search_memory($self, query, task_tag=None, scope=None, limit=None, detail_level=None, "
     "max_tokens=None, explain=None)\n--\n\n"
     "Search ALL memory types at once \xe2\x80\x94 facts AND causal lessons fused by\n"
     "Reciprocal Rank Fusion into one ranked list. detail_level: l0\n"
     "(pointer) / l1 (overview) / l2 (full, default); max_tokens 0 =\n"
     "unlimited; explain=True appends a provenance tag per hit."},
    {"trace_cause", with_keywords<m_trace_cause>(), kKw,
     "trace_cause($self, outcome_description)\n--\n\n"
     "When something went wrong, trace back which past decision could have\n"
     "caused it (single-hop reverse lookup)."},
    {"trace_cause_chain", with_keywords<m_trace_cause_chain>(), kKw,
     "trace_cause_chain($self, outcome_description, max_depth=None, min_confidence=None, "
     "limit=None)\n--\n\n"
     "Deep failure analysis: trace multi-hop causal chains backward from a\n"
     "bad outcome. Defaults: max_depth=3, min_confidence=0.5, limit=5."},
    {"invalidate_decision", with_keywords<m_invalidate_decision>(), kKw,
     "invalidate_decision($self, edge_id, reason=None)\n--\n\n"
     "Mark a past causal lesson as wrong (soft-invalidate; hidden from\n"
     "future search/trace results, kept in the DB for audit)."},
    {"resolve_updates", with_keywords<m_resolve_updates>(), kKw,
     "resolve_updates($self, limit=None, apply=False)\n--\n\n"
     "Knowledge-update pass: LLM-judge repeated decisions whose outcomes\n"
     "diverged and supersede the falsified old lessons (preview by default)."},
    {"search_patterns", with_keywords<m_search_patterns>(), kKw,
     "search_patterns($self, query=None, task_tag=None, limit=None)\n--\n\n"
     "Search mined cross-task patterns (meta edges: similar_to / repeated /\n"
     "contradicts / refines)."},
    {"invalidate_pattern", with_keywords<m_invalidate_pattern>(), kKw,
     "invalidate_pattern($self, edge_id, reason=None)\n--\n\n"
     "Mark a mined cross-task pattern (meta edge, the #N id shown by\n"
     "search_patterns) as wrong (soft-invalidate; hidden from\n"
     "search_patterns and spreading activation, kept for audit)."},
    {"causal_directory", with_keywords<m_causal_directory>(), kKw,
     "causal_directory($self, limit=None)\n--\n\n"
     "L0 directory of recent decisions and their outcomes \xe2\x80\x94 a compact\n"
     "pointer list meant to be pinned in an agent's system prompt."},
    {"intervention_query", with_keywords<m_intervention_query>(), kKw,
     "intervention_query($self, action, task_tag=None, max_depth=None, limit=None)\n--\n\n"
     "Rung-2 intervention: BEFORE taking an action, query what\n"
     "outcomes similar past actions caused (safe / warning / danger)."},
    {"counterfactual_query", with_keywords<m_counterfactual_query>(), kKw,
     "counterfactual_query($self, decision, alternative, task_tag=None, limit=None)\n--\n\n"
     "Contrastive (empirical) counterfactual: compare the recorded outcomes\n"
     "of a decision vs an alternative. Not a rung-3 structural-causal-model counterfactual.\n"
     "Every verdict is logged as a falsifiable prediction (see\n"
     "prediction_report); same-context branches (forks) render when present."},
    {"prediction_report", guarded_call<m_prediction_report>, METH_NOARGS,
     "prediction_report($self)\n--\n\n"
     "Prediction-ledger calibration dashboard: accuracy of past\n"
     "counterfactual verdicts (overall / per method / per task_tag) plus\n"
     "pending predictions that will resolve when either option is recorded."},
    {"reconstruct_lesson", with_keywords<m_reconstruct_lesson>(), kKw,
     "reconstruct_lesson($self, query, max_edges=None, calibrate=None)\n--\n\n"
     "Reconstructive retrieval: Markov-blanket causal subgraph around a\n"
     "topic, plus an LLM narrative when TARNWICK_LLM_* is configured.\n"
     "calibrate>=2 generates N independent reconstructions and reports\n"
     "their agreement."},
    {nullptr, nullptr, 0, nullptr},
};

// Class docstring, which also carries the constructor's text signature in the same "--" form.
const char kClassDoc[] =
    "Tarnwick(db_path)\n--\n\n"
    "Unified agent memory: facts, temporal state, and decision\xe2\x86\x92outcome causal\n"
    "edges on one SQLite store, with a hippocampus-style retrieval engine.\n"
    "\n"
    "Example:\n"
    "    >>> from tarnwick import Tarnwick\n"
    "    >>> mem = Tarnwick(\"~/.local/share/tarnwick/causal.db\")\n"
    "    >>> mem.record_decision(\"used Redis mutex\", \"deadlock under load\",\n"
    "    ...                     \"caused\", \"concurrency\")\n"
    "    >>> print(mem.search_causal(query=\"cache stampede protection\"))\n"
    "\n"
    "Optional embeddings / LLM features are configured through the same\n"
    "environment variables as the MCP server (TARNWICK_EMBED_API,\n"
    "TARNWICK_EMBED_KEY, TARNWICK_LLM_API, \xe2\x80\xa6); without them the\n"
    "memory degrades gracefully to BM25-only retrieval.";

// No tp_alloc or tp_free slot is given, so the type gets the default ones that `wrap_memory` and
// `tarnwick_dealloc` read back through `PyType_GetSlot`.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(tarnwick_new_guarded)},
    {Py_tp_dealloc, reinterpret_cast<void*>(tarnwick_dealloc)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// The basic size covers the header plus the box pointer, with an item size of 0.
// `Py_TPFLAGS_BASETYPE` is not set, so Python code cannot subclass the class.
PyType_Spec kSpec = {
    "tarnwick.Tarnwick", static_cast<int>(sizeof(TarnwickObject)), 0, Py_TPFLAGS_DEFAULT, kSlots,
};

}  // namespace

// Only a leading "~/" is expanded. "~" alone, "~user/x" and a "~" elsewhere in the path are
// returned unchanged, as is the whole path when HOME is unset. Example: with HOME=/home/u,
// "~/a.db" becomes "/home/u/a.db", because `substr(2)` drops the "~/".
std::string expand_home(const std::string& path) {
  if (path.rfind("~/", 0) != 0) return path;
  std::optional<std::string> home = config::env_text("HOME");
  if (!home) return path;
  return *home + "/" + path.substr(2);
}

// Returns a borrowed reference, null with an exception set if creation failed. The lazy
// check-then-set relies on the interpreter lock being held.
PyObject* tarnwick_type() {
  if (g_type == nullptr) g_type = PyType_FromSpec(&kSpec);
  return g_type;
}

}  // namespace tarnwick::python
