// The JSON-lines export of a store's causal layer (chunks, causal edges, meta edges) and the
// `export` command. Runs on the calling thread; the store may be shared with other threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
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

// Lines held in one or more text segments, each line followed by a line feed: the export's bytes
// as they are written, in the order of the segments. Building appends to the last segment.
class ExportLines {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator() = default;
    const_iterator(const ExportLines* lines, size_t i) : lines_(lines), i_(i) {}
    std::string_view operator*() const { return lines_->view(i_); }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(lines_, i_++); }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }
    bool operator!=(const const_iterator& o) const { return i_ != o.i_; }

   private:
    const ExportLines* lines_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = const_iterator;
  using value_type = std::string_view;

  ExportLines() : segments_(1) {}

  size_t size() const { return segments_.back().first + segments_.back().ends.size(); }
  bool empty() const { return size() == 0; }
  // Line `i` without its line feed.
  std::string_view view(size_t i) const {
    const Segment& s = segment_of(i);
    const size_t k = i - s.first;
    const size_t start = k == 0 ? 0 : s.ends[k - 1] + 1;
    return std::string_view(s.text).substr(start, s.ends[k] - start);
  }
  // A copy of line `i`.
  std::string operator[](size_t i) const { return std::string(view(i)); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

  // The lines from `first` on, each followed by its line feed, as consecutive pieces of text.
  std::vector<std::string_view> pieces(size_t first = 0) const {
    std::vector<std::string_view> out;
    for (const Segment& s : segments_) {
      if (first >= s.first + s.ends.size()) continue;
      std::string_view text(s.text);
      if (first > s.first) text.remove_prefix(s.ends[first - s.first - 1] + 1);
      if (!text.empty()) out.push_back(text);
    }
    return out;
  }
  // All lines, each followed by a line feed, in one string (a copy).
  std::string text() const {
    std::string out;
    for (std::string_view p : pieces()) out += p;
    return out;
  }

  // Appends one line (holding no line feed).
  void push_back(std::string_view line) {
    buffer() += line;
    close_line();
  }
  // The buffer a line's bytes are appended to; close_line() ends the line.
  std::string& buffer() { return segments_.back().text; }
  void close_line() {
    Segment& s = segments_.back();
    s.ends.push_back(s.text.size());
    s.text.push_back('\n');
  }
  void reserve(size_t bytes, size_t lines) {
    segments_.back().text.reserve(bytes);
    segments_.back().ends.reserve(lines);
  }
  // Lines appended from now on go into a new segment with room for `bytes`.
  void start_segment(size_t bytes) {
    if (!segments_.back().ends.empty()) segments_.push_back(Segment{{}, {}, size()});
    segments_.back().text.reserve(bytes);
  }
  // Moves all of `other`'s lines after these, without copying their text.
  void append(ExportLines&& other) {
    for (Segment& s : other.segments_) {
      if (s.ends.empty()) continue;
      s.first = size();
      if (segments_.back().ends.empty()) segments_.pop_back();
      segments_.push_back(std::move(s));
    }
    other.segments_.assign(1, Segment{});
  }

  friend bool operator==(const ExportLines& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < b.size(); ++i) {
      if (a.view(i) != b[i]) return false;
    }
    return true;
  }

 private:
  struct Segment {
    std::string text;
    std::vector<size_t> ends;  // offset of each line's feed
    size_t first = 0;          // index of the segment's first line
  };

  const Segment& segment_of(size_t i) const {
    size_t k = segments_.size() - 1;
    while (k > 0 && segments_[k].first > i) --k;
    return segments_[k];
  }

  std::vector<Segment> segments_;  // never empty
};

struct ExportSummary {
  ExportLines lines;  // header, chunk lines by id, edge lines, meta edge lines
  uint64_t chunks = 0;
  uint64_t edges = 0;
  uint64_t meta_edges = 0;
  uint64_t redacted = 0;
};

// "imp" and the 16 lower-case hex digits of the FNV-1a 64-bit hash of the text's bytes.
std::string content_chunk_id(std::string_view text);
// The same id in place: the kContentIdSize bytes of the id of a text whose FNV-1a hash is `hash`.
constexpr size_t kContentIdSize = 19;
void write_content_chunk_id(char* out, uint64_t hash);

// Reads the store into export lines. Only reads (a check-out may write pending access bumps).
[[nodiscard]] Result<ExportSummary> export_jsonl(const store::CausalStore& store,
                                                 const ExportOptions& options);

// The counts export_jsonl would report (chunks, edges, meta_edges), with no line encoded.
[[nodiscard]] Result<ExportSummary> export_counts(const store::CausalStore& store,
                                                  const ExportOptions& options);

// `export <file> [--db P] [--task-tag X] [--min-confidence F] [--since N]
// [--include-invalidated] [--no-redact]`. The file is replaced whole (a temp file renamed over
// it; FIFOs and devices are written directly); --no-redact files are created 0600. A failure to
// write it names the file ("{file}: No such file or directory").
CommandResult export_command(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cli::commands::io
