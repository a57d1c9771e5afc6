// The memory operations behind the MCP tools and the Python methods. Each runs on the caller's
// thread, returns one finished answer text and never throws.
#pragma once

#include "core/llm/resolve.hpp"
#include "core/memory/ops/counterfactual.hpp"
#include "core/memory/ops/record_decision.hpp"
#include "core/memory/ops/record_fact.hpp"
#include "core/memory/ops/remember.hpp"
#include "core/memory/ops/resolve_updates.hpp"
#include "core/memory/ops/search_causal.hpp"
#include "core/memory/ops/search_facts.hpp"
#include "core/memory/ops/search_memory.hpp"
#include "core/memory/ops/trace_cause.hpp"
