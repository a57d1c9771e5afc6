// Merging export lines into a store: an Importer reads the lines of one export in order over one
// connection, inside its caller's transaction, and counts what it did. An Importer belongs to one
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

// A JSON value in the diagnostic form of import errors: Null, Bool(true), Number(2),
// String("1"), Array [..], Object {..}.
std::string debug_json(const nlohmann::json& value);

// Whether a load may check the edge tables' CHECK values itself and have SQLite skip them
// (PRAGMA ignore_check_constraints): only where the tables carry exactly the schema's clauses.
[[nodiscard]] Result<bool> own_checks_apply(store::Connection& conn);

class Importer {
 public:
  // `task_tag` must outlive the importer, and so must the text of every line given to line().
  // A dry run reads and counts without writing.
  Importer(store::Connection& conn, const std::optional<std::string>& task_tag, bool dry_run,
           bool align);
  ~Importer();
  Importer(const Importer&) = delete;
  Importer& operator=(const Importer&) = delete;

  // Chooses how lines find their matches, for an import of about `lines` lines.
  [[nodiscard]] Status prepare(size_t lines);
  // One line; a line that cannot be used is counted, an error is the store's (or a header of
  // another format version) and leaves the transaction to be rolled back.
  [[nodiscard]] Status line(std::string_view raw);
  // Writes what waits (chunk rows, deferred indexes, token postings). Not for a dry run.
  [[nodiscard]] Status finish();
  const ImportStats& stats() const;

  // The caller turned SQLite's CHECKs of the edge tables off (own_checks_apply): the importer
  // checks the values itself and turns SQLite's back on before a value that fails.
  void skip_sqlite_checks();
  // Whether SQLite's CHECKs are still off for this connection.
  bool skipping_sqlite_checks() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::cli::commands::io
