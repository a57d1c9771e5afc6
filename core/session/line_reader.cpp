/*
 * Implements read_lines. The file is read through a raw descriptor in 1 MiB chunks, and each chunk
 * is checked as UTF-8 before it is split at line feeds. A line that lies wholly inside one chunk
 * is passed as a view into the buffer. A line that crosses chunks is gathered in `carry`, and once
 * it exceeds the limit the rest of it is dropped up to the next line feed. Every line passes
 * through `handle`, which trims a carriage return, applies the limit and skips blank lines before
 * calling the callback.
 */
#include "core/session/line_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/util/unicode.hpp"

namespace tarnwick::session {
namespace {

constexpr size_t kChunkBytes = size_t{1} << 20;

// A UTF-8 check that can be fed a stream in pieces; a sequence may straddle two pieces.
class Utf8Check {
 public:
  // need_, lo_ and hi_ persist between calls, so a multi-byte sequence split across two chunks
  // resumes where it stopped.
  bool feed(const unsigned char* p, size_t n) {
    size_t i = 0;
    while (i < n) {
      if (need_ == 0) {
        // Runs of ASCII, eight bytes at a time.
        while (i + 8 <= n) {
          uint64_t w;
          std::memcpy(&w, p + i, 8);
          if (w & 0x8080808080808080ULL) break;
          i += 8;
        }
        if (i >= n) break;
        const unsigned char b = p[i++];
        if (b < 0x80) continue;
        // lo_ and hi_ narrow the first continuation byte. After 0xE0 it must be 0xA0–0xBF, which
        // excludes overlong forms. After 0xED it may be at most 0x9F, which excludes surrogates.
        // After 0xF4 it may be at most 0x8F, which caps code points at U+10FFFF.
        if (b >= 0xC2 && b <= 0xDF) {
          need_ = 1, lo_ = 0x80, hi_ = 0xBF;
        } else if (b >= 0xE0 && b <= 0xEF) {
          need_ = 2;
          lo_ = b == 0xE0 ? 0xA0 : 0x80;
          hi_ = b == 0xED ? 0x9F : 0xBF;
        } else if (b >= 0xF0 && b <= 0xF4) {
          need_ = 3;
          lo_ = b == 0xF0 ? 0x90 : 0x80;
          hi_ = b == 0xF4 ? 0x8F : 0xBF;
        } else {
          return false;
        }
      } else {
        const unsigned char b = p[i++];
        if (b < lo_ || b > hi_) return false;
        lo_ = 0x80, hi_ = 0xBF;
        --need_;
      }
    }
    return true;
  }
  // False when the stream ended in the middle of a sequence.
  bool complete() const { return need_ == 0; }

 private:
  int need_ = 0;
  unsigned char lo_ = 0x80, hi_ = 0xBF;  // bounds of the next continuation byte
};

// Closes the descriptor on every return path. Copying is deleted so the descriptor is closed only
// once.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Error system_error(int err) { return Error(ErrorCode::kIo, std::strerror(err)); }

}  // namespace

bool is_blank_line(std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    const auto b = static_cast<unsigned char>(line[i]);
    if (b < 0x80) {
      // Space plus 0x09–0x0D, which covers tab, LF, VT, FF and CR.
      if (b == ' ' || (b >= 0x09 && b <= 0x0D)) {
        ++i;
        continue;
      }
      return false;
    }
    if (!unicode::is_whitespace(unicode::decode_next(line, i))) return false;
  }
  return true;
}

Result<uint64_t> read_lines(const std::filesystem::path& path,
                            const std::function<bool(std::string_view)>& on_line,
                            size_t max_line_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return system_error(errno);

  uint64_t skipped = 0;
  auto handle = [&](std::string_view line) {
    // The carriage return is trimmed before the length check, which is why the chunk test allows
    // max_line_bytes + 1 bytes.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > max_line_bytes) {
      ++skipped;
    } else if (!is_blank_line(line) && !on_line(line)) {
      ++skipped;
    }
  };

  std::vector<char> buf(kChunkBytes);
  std::string carry;         // the start of a line that continues in the next chunk
  bool discarding = false;   // inside a line already known to be too long
  Utf8Check utf8;
  for (;;) {
    const ssize_t got = ::read(fd.get(), buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    if (got == 0) break;
    const size_t n = static_cast<size_t>(got);
    // The whole chunk is validated before any of its lines is handled. A bad byte still returns an
    // error after callbacks for earlier chunks have run.
    if (!utf8.feed(reinterpret_cast<const unsigned char*>(buf.data()), n)) {
      return Error(ErrorCode::kParse, std::string(kInvalidUtf8));
    }
    const char* data = buf.data();
    size_t pos = 0;
    while (pos < n) {
      const void* hit = std::memchr(data + pos, '\n', n - pos);
      if (hit == nullptr) break;
      const size_t end = static_cast<size_t>(static_cast<const char*>(hit) - data);
      // This line feed ends an over-long line, and that line is counted once as skipped.
      if (discarding) {
        discarding = false;
        ++skipped;
      } else if (carry.empty()) {
        handle(std::string_view(data + pos, end - pos));
      } else {
        carry.append(data + pos, end - pos);
        handle(carry);
        carry.clear();
      }
      pos = end + 1;
    }
    if (pos < n && !discarding) {
      // +1: a carriage return may still be dropped from the end of the line.
      if (carry.size() + (n - pos) > max_line_bytes + 1) {
        discarding = true;
        std::string().swap(carry);
      } else {
        carry.append(data + pos, n - pos);
      }
    }
  }
  // A sequence cut off at the end of the file is an error, even though every line was already
  // handled.
  if (!utf8.complete()) return Error(ErrorCode::kParse, std::string(kInvalidUtf8));
  if (discarding) {
    ++skipped;
  } else if (!carry.empty()) {
    handle(carry);
  }
  return skipped;
}

}  // namespace tarnwick::session
