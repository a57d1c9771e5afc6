// What an open of a file store leaves behind when it fails: the database file and its "-wal",
// "-shm" and "-journal" companions, noted before the open so that only files it created go.
// One per open, on the opening thread.
#pragma once

#include <array>
#include <string>

namespace tarnwick::store {

class OpenLeftovers {
 public:
  // Notes which of the files at `db_file` (as SQLite will name them) exist now.
  explicit OpenLeftovers(std::string db_file);

  // After a failed open: removes the database file if it did not exist before and holds no data
  // (empty, or a single page of a SQLite file with no frame in its log), and then every companion
  // that did not exist before either. A file that was there before the open is never touched,
  // nor is anything where the database file stays.
  void remove() const;

 private:
  static constexpr std::array<const char*, 3> kCompanions = {"-wal", "-shm", "-journal"};

  std::string db_file_;
  bool db_existed_ = true;
  std::array<bool, kCompanions.size()> companion_existed_{};
};

}  // namespace tarnwick::store
