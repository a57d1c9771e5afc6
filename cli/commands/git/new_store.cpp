#include "cli/commands/git/new_store.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <thread>
#include <utility>

#include "cli/commands/git/files.hpp"
#include "core/util/atomic_file.hpp"
#include "core/util/clock.hpp"
#include "core/util/temp_file.hpp"
#include "core/util/test_point.hpp"

namespace tarnwick::cli::commands::git {
namespace {

namespace fs = std::filesystem;

void remove_companion(const fs::path& p, std::string_view suffix) {
  std::error_code ec;
  fs::remove(fs::path(p.string() + std::string(suffix)), ec);
}

}  // namespace

Result<NewStore> NewStore::create(const fs::path& target, std::string_view purpose, mode_t mode) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string name = target.has_filename() ? target.filename().string() : "causal.db";
  TW_ASSIGN_OR_RETURN(util::TempDatabase created,
                      util::create_temp_database(dir, fmt::format(".{}.{}", name, purpose), mode));
  return NewStore(std::move(created.path), target, std::move(created.on_signal));
}

NewStore::NewStore(fs::path path, fs::path target, util::RemoveOnInterrupt guard)
    : path_(std::move(path)), target_(std::move(target)), guard_(std::move(guard)) {}

NewStore::NewStore(NewStore&& other) noexcept
    : path_(std::exchange(other.path_, fs::path())),
      target_(std::move(other.target_)),
      guard_(std::move(other.guard_)) {}

NewStore::~NewStore() {
  // The name and its companions were free when the temporary store was created: whatever is
  // found under them now is this store's or its log's.
  if (!path_.empty()) util::remove_database_files(path_);
}

Status NewStore::place(bool replace) {
  remove_companion(path_, "-wal");
  remove_companion(path_, "-shm");
  util::test_point("store placing");
  if (replace) {
    if (::rename(path_.c_str(), target_.c_str()) != 0) return os_error(errno);
  } else {
    TW_TRY(util::rename_no_replace(path_, target_));
  }
  path_.clear();
  guard_.release();
  return sync_dir(target_.has_parent_path() ? target_.parent_path() : fs::path("."));
}

Status fold_log(const store::CausalStore& store) {
  // The store's checkpoint thread may be folding the same log just now (the last commit woke
  // it): the checkpoint is then refused as busy and tried again once that one has gone on.
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  const int64_t deadline = clock::monotonic_ns() + int64_t{store::kBusyTimeoutMs} * 1'000'000;
  while (true) {
    TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare_uncached("PRAGMA wal_checkpoint(TRUNCATE)"));
    TW_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row || stmt.int64_at(0) == 0) return ok_status();
    if (clock::monotonic_ns() >= deadline) {
      return Error(ErrorCode::kBusy, "could not fold the new store's log into its file");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tarnwick::cli::commands::git
