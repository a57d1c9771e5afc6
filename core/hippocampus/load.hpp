// Loading the association graph from the store: chunks, every causal edge, live facts with their
// scope hubs, live pattern edges, co-occurrence links and fact-to-chunk token links. Runs on the
// calling thread and takes no graph lock. Every row comes from one read transaction, which ends
// once the rows are copied out: the graph is built after it.
#pragma once

#include <functional>

#include "core/hippocampus/graph.hpp"
#include "core/store/pool.hpp"
#include "core/store/sqlite.hpp"
#include "core/util/result.hpp"

namespace tarnwick::hippocampus {

// A freshly built graph whose built_at is the time the load began; nothing partial on error.
// `after_read`, when given, runs once the read transaction has ended and before the build (a
// background rebuild lowers its thread's priority there, never while it holds a snapshot).
[[nodiscard]] Result<Graph> load_graph(const store::CausalStore& store,
                                       const std::function<void()>& after_read = nullptr);
[[nodiscard]] Result<Graph> load_graph_from(store::Connection& conn,
                                            const std::function<void()>& after_read = nullptr);

}  // namespace tarnwick::hippocampus
