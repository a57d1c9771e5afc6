// The private folder `sleep --restore` copies its source into, beside the target, and the removal
// of such folders that restores killed outright left behind. A RestoreFolder belongs to one
// thread; any number of processes may make and remove them in one folder at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/util/result.hpp"
#include "core/util/temp_file.hpp"
#include "core/util/unique_fd.hpp"

namespace tarnwick::cli::commands::misc {

// The folder `target` lies in, as the user named it ("." for a bare file name).
std::filesystem::path target_folder(const std::filesystem::path& target);

// The error of a restore into `target` that found no room in the target's folder for `what` ("a
// copy of <source>", "its backup <backup>") of `size` bytes: kIo, "cannot restore <target>: no
// room in <folder> for <what> (<size>): <why>", <why> the system's text for `err`.
[[nodiscard]] Error no_room_beside(const std::filesystem::path& target, std::string_view what,
                                   int64_t size, int err);

// The name of the copy of the source's database file in the folder; SQLite keeps its "-wal",
// "-journal" and "-shm" beside it. Nothing else is ever made there.
inline constexpr std::string_view kSourceCopyName = "source.db";

// Removes, in `target`'s folder, each folder a restore into `target` made (its exact name form),
// owned by this user and not a link, that no live restore holds (an exclusive flock is had at
// once), that holds something and nothing but regular files under the copy's names and those
// SQLite keeps beside it: a restore killed outright left it. An empty one may be a live
// restore's between its making and its lock, and is left, as is a folder holding anything else
// (nothing in it is removed) or that cannot be read or removed.
void remove_dead_restores(const std::filesystem::path& target);

// "<stem>.restore-<pid>-<n>" in the target's folder, made afresh (util::TempDir) and mode 0700.
// While it lives the folder is held with a shared flock, which tells a live restore's folder
// from a dead one's, and is removed with all it holds should SIGINT, SIGTERM or SIGHUP end the
// process; it is removed when this goes.
class RestoreFolder {
 public:
  // Errors as util::TempDir::create's.
  [[nodiscard]] static Result<RestoreFolder> create(const std::filesystem::path& target);
  RestoreFolder(RestoreFolder&&) = default;
  RestoreFolder& operator=(RestoreFolder&&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  // The folder, open: files in it are made and removed through this descriptor.
  int fd() const { return fd_.get(); }

 private:
  RestoreFolder(util::UniqueFd fd, util::TempDir dir);

  // Let go in the reverse order: the folder is removed first (and its registration for a signal
  // forgotten), then its lock let go.
  util::UniqueFd fd_;  // holds the shared flock
  util::TempDir dir_;
};

}  // namespace tarnwick::cli::commands::misc
