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

// Lines kept in one buffer, each followed by a line feed: the export's bytes as they are written.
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

  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // Line `i` without its line feed.
  std::string_view view(size_t i) const {
    const size_t start = i == 0 ? 0 : ends_[i - 1] + 1;
    return std::string_view(text_).substr(start, ends_[i] - start);
  }
  // A copy of line `i`.
  std::string operator[](size_t i) const { return std::string(view(i)); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

  // All lines, each followed by a line feed.
  const std::string& text() const { return text_; }
  // Lines from `first` on, each followed by its line feed.
  std::string_view text_from(size_t first) const {
    if (first >= size()) return {};
    return std::string_view(text_).substr(first == 0 ? 0 : ends_[first - 1] + 1);
  }

  // Appends one line (holding no line feed).
  void push_back(std::string_view line) {
    text_ += line;
    close_line();
  }
  // The buffer a line's bytes are appended to; close_line() ends the line.
  std::string& buffer() { return text_; }
  void close_line() {
    ends_.push_back(text_.size());
    text_.push_back('\n');
  }
  // Appends all of `other`'s lines.
  void append(const ExportLines& other) {
    const size_t base = text_.size();
    text_ += other.text_;
    ends_.reserve(ends_.size() + other.ends_.size());
    for (size_t end : other.ends_) ends_.push_back(base + end);
  }
  void reserve(size_t bytes, size_t lines) {
    text_.reserve(bytes);
    ends_.reserve(lines);
  }

  friend bool operator==(const ExportLines& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < b.size(); ++i) {
      if (a.view(i) != b[i]) return false;
    }
    return true;
  }

 private:
  std::string text_;
  std::vector<size_t> ends_;  // offset of each line's feed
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

// Reads the store into export lines. Only reads (a check-out may write pending access bumps).
[[nodiscard]] Result<ExportSummary> export_jsonl(const store::CausalStore& store,
                                                 const ExportOptions& options);

// The counts export_jsonl would report (chunks, edges, meta_edges), with no line encoded.
[[nodiscard]] Result<ExportSummary> export_counts(const store::CausalStore& store,
                                                  const ExportOptions& options);

// `export <file> [--db P] [--task-tag X] [--min-confidence F] [--since N]
// [--include-invalidated] [--no-redact]`. The file is replaced whole (a temp file renamed over
// it; FIFOs and devices are written directly); --no-redact files are created 0600.
CommandResult export_command(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cli::commands::io
