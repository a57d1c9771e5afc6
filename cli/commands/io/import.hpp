// The JSON-lines import: merges export lines into a store by content, in one transaction, and
// the `import` command. Runs on the calling thread; the store may be shared with other threads.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/commands/command.hpp"
#include "core/store/pool.hpp"
#include "core/store/sqlite.hpp"
#include "core/util/result.hpp"

namespace tarnwick::cli::commands::io {

// What a full export of the store counts (invalidated rows included, no other filter): edges,
// meta edges, and distinct chunk texts among their ends.
struct LoadedCounts {
  uint64_t edges = 0;
  uint64_t meta_edges = 0;
  uint64_t chunks = 0;
};

struct ImportStats {
  uint64_t imported = 0;           // new edge and meta edge lines (that would be) inserted
  uint64_t aligned = 0;            // matches updated under align
  uint64_t skipped_duplicate = 0;  // matches left alone
  uint64_t skipped_invalid = 0;    // unusable lines
  // Set when the import went into an empty store and never rewrote a row it had written: the
  // store then holds exactly the rows it inserted, and these are its counts as of the commit,
  // known without reading the store back.
  std::optional<LoadedCounts> loaded;

  // A sum of several imports is not one load into an empty store: `loaded` is dropped.
  ImportStats& operator+=(const ImportStats& o) {
    imported += o.imported;
    aligned += o.aligned;
    skipped_duplicate += o.skipped_duplicate;
    skipped_invalid += o.skipped_invalid;
    loaded.reset();
    return *this;
  }
};

// Imports the lines of `text` in one BEGIN IMMEDIATE transaction (a dry run writes nothing):
// any error (a header version other than 1, a row the store refuses) leaves the store as it
// was. Imported chunks are stored under their content ids and get token-index rows. With
// `task_tag` every inserted edge gets that tag; with `align` matched edges take the line's
// confidence and validity.
[[nodiscard]] Result<ImportStats> import_jsonl(const store::CausalStore& store,
                                               std::string_view text,
                                               const std::optional<std::string>& task_tag,
                                               bool dry_run, bool align);

// A JSON value in the diagnostic form of import errors: Null, Bool(true), Number(2),
// String("1"), Array [..], Object {..}.
std::string debug_json(const nlohmann::json& value);

// `import <file> [--db P] [--dry-run] [--task-tag Y] [--align]`. The file is read before the
// store is opened; a failure to read it, or a file that is not UTF-8, names the file
// ("{file}: No such file or directory").
CommandResult import_command(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cli::commands::io
