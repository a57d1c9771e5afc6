// The JSON-lines export of a store's causal layer (chunks, causal edges, meta edges) and the
// `export` command. Runs on the calling thread; the store may be shared with other threads.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cli/commands/command.hpp"
#include "core/store/pool.hpp"
#include "core/util/result.hpp"

namespace tarnwick::cli::commands::io {

struct ExportOptions {
  std::optional<std::string> task_tag;  // only causal edges with exactly this tag
  double min_confidence = 0.0;          // causal edges only
  int64_t since = 0;                    // causal edges with event_time >= since
  bool include_invalidated = false;     // also edges and meta edges with a valid_to
  bool redact = true;                   // chunk texts go through redact_text
};

struct ExportSummary {
  std::vector<std::string> lines;  // header, chunk lines by id, edge lines, meta edge lines
  uint64_t chunks = 0;
  uint64_t edges = 0;
  uint64_t meta_edges = 0;
  uint64_t redacted = 0;
};

// content id -> (text, created_at) of the first row that brought the text.
using ChunkTable = std::unordered_map<std::string, std::pair<std::string, int64_t>>;

// "imp" and the 16 lower-case hex digits of the FNV-1a 64-bit hash of the text's bytes.
std::string content_chunk_id(std::string_view text);

// Reads the store into export lines. Only reads (a check-out may write pending access bumps).
[[nodiscard]] Result<ExportSummary> export_jsonl(const store::CausalStore& store,
                                                 const ExportOptions& options);

// The counts export_jsonl would report (chunks, edges, meta_edges), with no line encoded.
[[nodiscard]] Result<ExportSummary> export_counts(const store::CausalStore& store,
                                                  const ExportOptions& options);

// The chunk table's entries in ascending byte order of their ids.
std::vector<const ChunkTable::value_type*> sort_chunk_lines(const ChunkTable& table);

// `export <file> [--db P] [--task-tag X] [--min-confidence F] [--since N]
// [--include-invalidated] [--no-redact]`. The file is replaced whole (a temp file renamed over
// it; FIFOs and devices are written directly); --no-redact files are created 0600.
CommandResult export_command(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cli::commands::io
