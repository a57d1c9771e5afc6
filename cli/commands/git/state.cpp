/*
 * Keeps the snapshot history of a store database in a state folder named after the database,
 * holding objects, refs/heads/main, HEAD and backups. A commit object is one JSON meta line
 * followed by the store's exported JSONL records. Each object is named by the SHA-256 of its
 * records joined by line feeds, and parse_commit_object checks that name against both the meta
 * line and a fresh hash. apply_commits applies fetched commits in order inside one import
 * transaction. walk_history follows parent links back from a head with loop and length limits.
 * backup_db_file copies the database into backups under a name no other entry holds.
 */
#include "cli/commands/git/state.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "cli/commands/git/files.hpp"
#include "cli/commands/io/export.hpp"
#include "cli/commands/io/json_line.hpp"
#include "core/net/strict_json.hpp"
#include "core/store/backup.hpp"
#include "core/util/interrupts_held.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::cli::commands::git {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Owns one OpenSSL digest context, so copying is deleted. hex() finalises the digest, so each
// object yields one hash.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view s) { EVP_DigestUpdate(ctx_, s.data(), s.size()); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, digest, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
      // Each byte becomes two lower-case hex digits, high nibble first, so a 32-byte digest gives
      // 64 characters.
      out.push_back(kHex[digest[i] >> 4]);
      out.push_back(kHex[digest[i] & 0xF]);
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// A line feed is fed only between lines, never after the last one. So {"a","b"} is hashed as
// "a\nb", and an empty list and {""} both give the hash of the empty string.
template <class Lines>
std::string hash_lines(const Lines& lines) {
  Sha256 sha;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) sha.update("\n");
    sha.update(lines[i]);
  }
  return sha.hex();
}

Error meta_error(Error cause) {
  return std::move(cause).wrap("commit object meta line is not valid JSON (corrupt object)");
}

// Takes a non-negative integer stored as unsigned if it fits in int64_t, or a signed integer.
// Floats, strings and other types fail through net::invalid_type.
Result<int64_t> read_i64(const json& v) {
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return net::invalid_type(v, "i64");
}

// Accepts only numbers stored as unsigned, so a negative count is refused.
Result<uint64_t> read_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  return net::invalid_type(v, "u64");
}

Result<std::string> read_string(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return net::invalid_type(v, "a string");
}

// Reads counts either as the array [edges, meta_edges, chunks] or as an object with all three
// names. Extra members of the object are never looked at.
Result<Counts> read_counts(const json& v) {
  Counts c;
  if (v.is_array()) {
    if (v.size() != 3) {
      return Error(ErrorCode::kParse,
                   fmt::format("invalid length {}, expected struct Counts with 3 elements", v.size()));
    }
    TW_ASSIGN_OR_RETURN(c.edges, read_u64(v[0]));
    TW_ASSIGN_OR_RETURN(c.meta_edges, read_u64(v[1]));
    TW_ASSIGN_OR_RETURN(c.chunks, read_u64(v[2]));
    return c;
  }
  if (!v.is_object()) return net::invalid_type(v, "struct Counts");
  for (const char* key : {"edges", "meta_edges", "chunks"}) {
    if (!v.contains(key)) return Error(ErrorCode::kParse, fmt::format("missing field `{}`", key));
  }
  TW_ASSIGN_OR_RETURN(c.edges, read_u64(v["edges"]));
  TW_ASSIGN_OR_RETURN(c.meta_edges, read_u64(v["meta_edges"]));
  TW_ASSIGN_OR_RETURN(c.chunks, read_u64(v["chunks"]));
  return c;
}

// Reads a meta line as a 7-element array in field order, where parent at index 2 may be null, or
// as an object. In the object, parent may be absent or null and every other field is required.
// encode_meta_line always writes the object form.
Result<CommitMeta> read_meta(std::string_view line) {
  TW_ASSIGN_OR_RETURN(json v, net::parse_strict_json(line));
  CommitMeta m;
  if (v.is_array()) {
    if (v.size() != 7) {
      return Error(ErrorCode::kParse, fmt::format(
                                          "invalid length {}, expected struct CommitMeta with 7 elements",
                                          v.size()));
    }
    TW_ASSIGN_OR_RETURN(m.format_version, read_i64(v[0]));
    TW_ASSIGN_OR_RETURN(m.hash, read_string(v[1]));
    if (!v[2].is_null()) {
      TW_ASSIGN_OR_RETURN(m.parent, read_string(v[2]));
    }
    TW_ASSIGN_OR_RETURN(m.message, read_string(v[3]));
    TW_ASSIGN_OR_RETURN(m.agent_id, read_string(v[4]));
    TW_ASSIGN_OR_RETURN(m.created_at, read_i64(v[5]));
    TW_ASSIGN_OR_RETURN(m.counts, read_counts(v[6]));
    return m;
  }
  if (!v.is_object()) return net::invalid_type(v, "struct CommitMeta");
  for (const char* key : {"format_version", "hash", "message", "agent_id", "created_at", "counts"}) {
    if (!v.contains(key)) return Error(ErrorCode::kParse, fmt::format("missing field `{}`", key));
  }
  TW_ASSIGN_OR_RETURN(m.format_version, read_i64(v["format_version"]));
  TW_ASSIGN_OR_RETURN(m.hash, read_string(v["hash"]));
  if (auto it = v.find("parent"); it != v.end() && !it->is_null()) {
    TW_ASSIGN_OR_RETURN(m.parent, read_string(*it));
  }
  TW_ASSIGN_OR_RETURN(m.message, read_string(v["message"]));
  TW_ASSIGN_OR_RETURN(m.agent_id, read_string(v["agent_id"]));
  TW_ASSIGN_OR_RETURN(m.created_at, read_i64(v["created_at"]));
  TW_ASSIGN_OR_RETURN(m.counts, read_counts(v["counts"]));
  return m;
}

// Checks UTF-8 eight bytes at a time when no byte in the word has its top bit set.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII are valid as they are; eight bytes a step.
    if (i + 8 <= s.size()) {
      uint64_t word = 0;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080u) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t at = i;
    // decode_next yields kReplacement for a bad sequence, but also for a real U+FFFD (EF BF BD).
    // The bytes tell the two apart, so text that contains U+FFFD stays valid.
    if (unicode::decode_next(s, i) == unicode::kReplacement &&
        s.substr(at, 3) != "\xEF\xBF\xBD") {
      return false;
    }
  }
  return true;
}

}  // namespace

// Joins records the same way hash_lines does, so hashing the joined text gives
// records_hash(records).
std::string Commit::joined_records() const {
  size_t total = 0;
  for (auto r : records) total += r.size() + 1;
  std::string out;
  out.reserve(total);
  for (size_t i = 0; i < records.size(); ++i) {
    if (i) out.push_back('\n');
    out += records[i];
  }
  return out;
}

Status require_utf8(std::string_view text, std::string_view what) {
  if (valid_utf8(text)) return ok_status();
  return Error(ErrorCode::kInvalidArgument, fmt::format("{} is not valid UTF-8", what));
}

// Appends to the whole path string rather than replacing the extension: "data/x.db" becomes
// "data/x.db.vq".
fs::path state_dir(const fs::path& db) { return fs::path(db.string() + ".vq"); }

// Folders that already exist are not an error; the first failure stops the loop and names its
// path.
Status init_state_dir(const fs::path& state) {
  for (const char* sub : {"objects", "refs/heads", "backups"}) {
    std::error_code ec;
    fs::create_directories(state / sub, ec);
    if (ec) {
      return Error(ErrorCode::kIo, fmt::format("{}: {}", (state / sub).string(), ec.message()));
    }
  }
  return ok_status();
}

// A missing file and a file of only whitespace both mean "nothing". Any other read error, or text
// that is not UTF-8, is an error, so a damaged ref is never taken for an absent one.
Result<std::optional<std::string>> read_trimmed(const fs::path& path) {
  auto text = read_file(path);
  if (!text.ok()) {
    if (text.error().code() == ErrorCode::kNotFound) return std::optional<std::string>();
    return std::move(text).error().wrap(fmt::format("cannot read {}", path.string()));
  }
  if (!valid_utf8(*text)) {
    return Error(ErrorCode::kParse, fmt::format("cannot read {}: not valid UTF-8", path.string()));
  }
  const std::string_view trimmed = unicode::trim(*text);
  if (trimmed.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(trimmed));
}

Result<std::optional<std::string>> read_head(const fs::path& state) {
  return read_trimmed(state / "refs" / "heads" / "main");
}

Status update_ref(const fs::path& state, std::string_view hash) {
  std::error_code ec;
  const fs::path head = state / "HEAD";
  // HEAD is written only when no entry exists under that name; symlink_status makes a dangling
  // link count as present. The main ref is replaced every time.
  if (!fs::exists(fs::symlink_status(head, ec))) {
    TW_TRY(atomic_write(head, "ref: refs/heads/main"));
  }
  return atomic_write(state / "refs" / "heads" / "main", hash);
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.hex();
}

// For records that carry their own line feeds: the pieces are hashed back to back, with only the
// last one's trailing feed dropped. So {"a\n","b\n"} hashes "a\nb", the same digest records_hash
// gives for {"a","b"}.
std::string records_text_hash(const std::vector<std::string_view>& records) {
  Sha256 sha;
  for (size_t i = 0; i < records.size(); ++i) {
    std::string_view piece = records[i];
    // The last line's feed is not hashed.
    if (i + 1 == records.size() && !piece.empty() && piece.back() == '\n') piece.remove_suffix(1);
    sha.update(piece);
  }
  return sha.hex();
}

std::string records_hash(const std::vector<std::string>& lines) { return hash_lines(lines); }
std::string records_hash(const std::vector<std::string_view>& lines) { return hash_lines(lines); }

// Accepts either case. is_canonical_hash accepts only lower case, which is what Sha256::hex
// produces, so an upper-case name passes here but can never equal a computed hash.
bool is_commit_hash(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

bool is_canonical_hash(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string encode_meta_line(const CommitMeta& meta) {
  std::string counts = io::JsonLine()
                           .u64("edges", meta.counts.edges)
                           .u64("meta_edges", meta.counts.meta_edges)
                           .u64("chunks", meta.counts.chunks)
                           .finish();
  // Writes the object form with members in this order. The counts object is built first and
  // inserted raw.
  return io::JsonLine()
      .i64("format_version", meta.format_version)
      .str("hash", meta.hash)
      .opt_str("parent", meta.parent)
      .str("message", meta.message)
      .str("agent_id", meta.agent_id)
      .i64("created_at", meta.created_at)
      .raw("counts", counts)
      .finish();
}

// The layout is the meta line, a line feed, the records joined by line feeds, then a final line
// feed. With no records this gives "meta\n\n", which parse_commit_object reads as one empty record
// with the same hash as no records.
std::string build_commit_object(const CommitMeta& meta, const std::vector<std::string>& lines) {
  std::string out = encode_meta_line(meta);
  size_t total = out.size() + 2;
  for (const auto& l : lines) total += l.size() + 1;
  out.reserve(total);
  out.push_back('\n');
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  out.push_back('\n');
  return out;
}

// The records are expected to end in their own feeds, as records_text_hash expects. They go to
// atomic_write_parts as pieces, without being joined into one string.
Status write_commit_object(const fs::path& target, const CommitMeta& meta,
                           const std::vector<std::string_view>& records) {
  const std::string meta_line = encode_meta_line(meta);
  std::vector<std::string_view> parts{meta_line, "\n"};
  parts.insert(parts.end(), records.begin(), records.end());
  // An empty snapshot still ends its (empty) record text with a line feed.
  if (records.empty()) parts.push_back("\n");
  return atomic_write_parts(target, parts);
}

Result<Commit> parse_commit_object(std::string text, std::string_view expected_hash) {
  if (!is_commit_hash(expected_hash)) {
    return Error(ErrorCode::kInvalidArgument,
                 fmt::format("invalid commit hash: {}", expected_hash));
  }
  if (text.empty()) return Error(ErrorCode::kParse, "empty commit object");
  Commit c;
  // The meta line and records are string_views into this heap string. The unique_ptr keeps the
  // string's address when the Commit is moved, so those views stay valid.
  c.text = std::make_unique<std::string>(std::move(text));
  const std::string_view all(*c.text);
  std::vector<std::string_view> lines;
  size_t start = 0;
  // A final line feed ends the last line without adding an empty one, so "M\nA\nB\n" gives M, A,
  // B. A carriage return before each feed is dropped, so CRLF objects hash like LF ones.
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  // lines holds at least one entry here, because the text is not empty.
  auto meta = read_meta(lines.front());
  if (!meta.ok()) return meta_error(std::move(meta).error());
  c.meta = std::move(meta).value();
  c.records.assign(lines.begin() + 1, lines.end());
  const std::string computed = records_hash(c.records);
  // The meta line's hash and the requested name must both equal the recomputed digest. A mismatch
  // with either is reported as corruption, naming the first eight characters.
  if (computed != c.meta.hash || computed != expected_hash) {
    return Error(ErrorCode::kParse,
                 fmt::format("commit {:.8} failed integrity check (hash mismatch: object corrupted)",
                             expected_hash));
  }
  return c;
}

Result<Commit> load_local_commit(const fs::path& state, std::string_view hash) {
  if (!is_commit_hash(hash)) {
    return Error(ErrorCode::kInvalidArgument, fmt::format("invalid commit hash: {}", hash));
  }
  auto text = read_file(state / "objects" / std::string(hash));
  if (text.ok() && !valid_utf8(*text)) {
    text = Error(ErrorCode::kParse, "stream did not contain valid UTF-8");
  }
  // Every failure here, whether a missing file, a read error or invalid UTF-8, is wrapped in the
  // same "not found locally (pull first?)" text.
  if (!text.ok()) {
    return std::move(text).error().wrap(
        fmt::format("commit {:.8} not found locally (pull first?)", hash));
  }
  return parse_commit_object(std::move(text).value(), hash);
}

// Reads only the first line. The records are neither read nor hashed, so this checks only that the
// meta line names `hash`.
Result<CommitMeta> load_local_meta(const fs::path& state, std::string_view hash) {
  if (!is_commit_hash(hash)) {
    return Error(ErrorCode::kInvalidArgument, fmt::format("invalid commit hash: {}", hash));
  }
  auto line = read_first_line(state / "objects" / std::string(hash));
  if (line.ok() && !valid_utf8(*line)) {
    line = Error(ErrorCode::kParse, "stream did not contain valid UTF-8");
  }
  if (!line.ok()) {
    return std::move(line).error().wrap(
        fmt::format("commit {:.8} not found locally (pull first?)", hash));
  }
  std::string_view text = *line;
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.empty()) return Error(ErrorCode::kParse, "empty commit object");
  auto meta = read_meta(text);
  if (!meta.ok()) return meta_error(std::move(meta).error());
  if (meta->hash != hash) {
    return Error(ErrorCode::kParse, fmt::format("commit {:.8} failed integrity check (hash "
                                                "mismatch: object corrupted)",
                                                hash));
  }
  return std::move(meta).value();
}

// Exports with invalidated entries included and nothing redacted, so the snapshot holds the whole
// store.
Result<Snapshot> snapshot_records(const store::CausalStore& store) {
  io::ExportOptions options;
  options.include_invalidated = true;
  options.redact = false;
  TW_ASSIGN_OR_RETURN(auto summary, io::export_jsonl(store, options));
  Snapshot snap;
  snap.lines = std::move(summary.lines);
  snap.counts = Counts{summary.edges, summary.meta_edges, summary.chunks};
  return snap;
}

// Uses the same export options as snapshot_records, so these counts agree with what a snapshot
// taken now would record.
Result<Counts> store_counts(const store::CausalStore& store) {
  io::ExportOptions options;
  options.include_invalidated = true;
  options.redact = false;
  TW_ASSIGN_OR_RETURN(auto summary, io::export_counts(store, options));
  return Counts{summary.edges, summary.meta_edges, summary.chunks};
}

// Uses the counts from stats.loaded when the import filled them in, and otherwise counts the store
// again.
Result<Counts> counts_after(const store::CausalStore& store, const io::ImportStats& stats) {
  if (stats.loaded) return Counts{stats.loaded->edges, stats.loaded->meta_edges, stats.loaded->chunks};
  return store_counts(store);
}

// An empty list returns empty stats without opening a transaction. Otherwise every commit is
// fetched, verified and added in the given order inside one transaction. Any fetch, hash, format
// or add failure returns before tx->commit(). on_committed runs only after the commit succeeds.
Result<io::ImportStats> apply_commits(const store::CausalStore& store, const ObjectFetch& fetch,
                                      const std::vector<std::string>& hashes,
                                      const std::function<void()>& on_committed) {
  io::ImportStats total;
  if (hashes.empty()) return total;
  TW_ASSIGN_OR_RETURN(auto tx, io::ImportTransaction::begin(store));
  for (const auto& hash : hashes) {
    TW_ASSIGN_OR_RETURN(std::string text, fetch(hash));
    TW_ASSIGN_OR_RETURN(Commit c, parse_commit_object(std::move(text), hash));
    auto stats = [&]() -> Result<io::ImportStats> {
      // Only format_version 1 is applied; any other version fails the whole batch.
      if (c.meta.format_version != 1) {
        return Error(ErrorCode::kUnsupported,
                     fmt::format("unsupported commit format_version {}", c.meta.format_version));
      }
      return tx->add(c.joined_records(), std::nullopt, true);
    }();
    if (!stats.ok()) {
      return std::move(stats).error().wrap(
          fmt::format("commit {:.8} cannot be applied; the store is unchanged", hash));
    }
    total += *stats;
    // One commit into an empty store is one load: its counts stand.
    if (hashes.size() == 1) total.loaded = stats->loaded;
  }
  // The commit and the on_committed callback both run while a util::InterruptsHeld is alive.
  const util::InterruptsHeld held;
  TW_TRY(tx->commit());
  if (on_committed) on_committed();
  return total;
}

Result<Backup> backup_db_file(const store::CausalStore& store, const fs::path& state,
                              std::string_view prefix, int64_t secs) {
  const fs::path dir = state / "backups";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error(ErrorCode::kIo, fmt::format("{}: {}", dir.string(), ec.message()));
  // Each name is claimed by a rename that never replaces; one that another backup took after
  // unused_backup_path looked sends this copy on to the next.
  constexpr int kMaxClaims = 100;
  // Each try picks a fresh name with unused_backup_path. kAlreadyExists leads to another try, up
  // to 100 in all; any other error is returned at once. The Backup keeps the path together with
  // the RemoveOnInterrupt handle returned for it.
  for (int claim = 1;; ++claim) {
    const fs::path dest = unused_backup_path(state, prefix, secs);
    Result<util::RemoveOnInterrupt> placed = store::backup_to_new_registered(store, dest);
    if (placed.ok()) return Backup{dest, std::move(placed).value()};
    if (placed.error().code() != ErrorCode::kAlreadyExists || claim >= kMaxClaims) {
      return std::move(placed).error();
    }
  }
}

// Tries "<prefix>-<secs>.db", then "-2", "-3" and so on until a name is free. For example, if
// "pull-100.db" is taken, the result is "pull-100-2.db". A dangling link counts as taken. The
// search stops at "-99999", and that name is returned whether free or not.
fs::path unused_backup_path(const fs::path& state, std::string_view prefix, int64_t secs) {
  const fs::path dir = state / "backups";
  fs::path p = dir / fmt::format("{}-{}.db", prefix, secs);
  std::error_code ec;
  for (int n = 2; fs::exists(fs::symlink_status(p, ec)) && n < 100000; ++n) {
    p = dir / fmt::format("{}-{}-{}.db", prefix, secs, n);
  }
  return p;
}

int64_t now_unix_secs() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return static_cast<int64_t>(secs);
}

// Each parent is loaded and checked before its child is visited, so visit gets every commit with
// its parent, or null for a root. A parent that cannot be loaded ends the walk before the child is
// visited. Parents must be lower-case hex, and a hash seen twice is a loop.
Status walk_history(const fs::path& state, const std::string& head, const CommitVisitor& visit) {
  std::unordered_set<std::string> seen{head};
  TW_ASSIGN_OR_RETURN(Commit current, load_local_commit(state, head));
  for (size_t walked = 1;; ++walked) {
    std::optional<Commit> parent;
    if (current.meta.parent) {
      const std::string& p = *current.meta.parent;
      if (!is_canonical_hash(p)) {
        return Error(ErrorCode::kParse,
                     fmt::format("commit {:.8} has an invalid parent", current.meta.hash));
      }
      if (!seen.insert(p).second) {
        return Error(ErrorCode::kParse, fmt::format("commit history loops at {:.8}", p));
      }
      // walked counts the commits reached so far, so up to kMaxHistory commits can be visited. The
      // walk fails when commit number kMaxHistory still has a parent.
      if (walked >= kMaxHistory) {
        return Error(ErrorCode::kParse,
                     fmt::format("commit history longer than {} commits", kMaxHistory));
      }
      TW_ASSIGN_OR_RETURN(parent, load_local_commit(state, p));
    }
    TW_ASSIGN_OR_RETURN(bool more, visit(current, parent ? &*parent : nullptr));
    // When visit returns false, or a root is reached, the walk ends with ok.
    if (!more || !parent) return ok_status();
    current = std::move(*parent);
  }
}

}  // namespace tarnwick::cli::commands::git
