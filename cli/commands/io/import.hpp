// The JSON-lines import: merges export lines into a store by content, in one transaction, and
// the `import` command. Runs on the calling thread; the store may be shared with other threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/commands/command.hpp"
#include "cli/commands/io/import_lines.hpp"
#include "core/store/pool.hpp"
#include "core/store/sqlite.hpp"
#include "core/util/result.hpp"

namespace tarnwick::cli::commands::io {

// Imports the lines of `text` in one BEGIN IMMEDIATE transaction (a dry run writes nothing):
// any error (a header version other than 1, a row the store refuses) leaves the store as it
// was. Imported chunks are stored under their content ids and get token-index rows. With
// `task_tag` every inserted edge gets that tag; with `align` matched edges take the line's
// confidence and validity.
[[nodiscard]] Result<ImportStats> import_jsonl(const store::CausalStore& store,
                                               std::string_view text,
                                               const std::optional<std::string>& task_tag,
                                               bool dry_run, bool align);

// Imports several texts in one BEGIN IMMEDIATE transaction on one pooled connection: each text
// is merged as import_jsonl merges it, seeing what the texts before it wrote, and the store keeps
// nothing unless commit() succeeds. After a failed add() or commit() only destruction, which
// rolls back, is left. Belongs to one thread; the store may be shared.
class ImportTransaction {
 public:
  [[nodiscard]] static Result<std::unique_ptr<ImportTransaction>> begin(
      const store::CausalStore& store);
  ~ImportTransaction();
  ImportTransaction(const ImportTransaction&) = delete;
  ImportTransaction& operator=(const ImportTransaction&) = delete;

  // Merges the lines of `text` (which need live only for the call). The stats are this text's.
  [[nodiscard]] Result<ImportStats> add(std::string_view text,
                                        const std::optional<std::string>& task_tag, bool align);
  [[nodiscard]] Status commit();

 private:
  struct State;
  explicit ImportTransaction(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// `import <file> [--db P] [--dry-run] [--task-tag Y] [--align]`. The file is read before the
// store is opened; a failure to read it, or a file that is not UTF-8, names the file
// ("{file}: No such file or directory").
CommandResult import_command(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cli::commands::io
