// An import's in-memory picture of a store's chunks, edges and meta edges, so that edge lines find
// their matching rows without a query each. Built and used by one import on its thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/sqlite.hpp"
#include "core/util/result.hpp"

namespace tarnwick::cli::commands::io {

// A matched row: its id and the values align compares and writes.
struct ImportMatch {
  int64_t id = 0;
  double confidence = 0;
  std::optional<int64_t> valid_to;
  std::optional<int64_t> valid_from;
};

// A lookup's answer. `ambiguous`: more than one row matches, and which one the store's own
// lookup returns is the query's to say.
struct MatchLookup {
  ImportMatch* match = nullptr;  // the one matching row, if there is exactly one
  bool ambiguous = false;
};

// Byte strings interned as dense ids, in one buffer (a few large allocations for any count).
class InternTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  uint32_t find(std::string_view s) const;
  uint32_t intern(std::string_view s);
  size_t size() const { return starts_.size(); }

 private:
  std::string_view at(uint32_t id) const {
    const uint64_t end = id + 1 < starts_.size() ? starts_[id + 1] : bytes_.size();
    return std::string_view(bytes_).substr(starts_[id], end - starts_[id]);
  }
  size_t probe(std::string_view s, uint64_t hash) const;
  void grow();

  std::string bytes_;
  std::vector<uint64_t> starts_;
  std::vector<uint64_t> hashes_;  // by id
  std::vector<uint32_t> slots_;   // id + 1, or 0 when free
};

// Mirrors the import's two lookups exactly (edge: the two chunk texts, relation and event time;
// meta edge: the two texts and relation) for rows read at load and rows the import reports as
// written. Values are kept as the store reads them back (a stored -0.0 reads as 0.0).
class MatchIndex {
 public:
  // Reads every chunk, edge and meta edge of the store. Nothing when a chunk id is not a text
  // value: such rows are left to the queries.
  [[nodiscard]] static Result<std::optional<MatchIndex>> load(store::Connection& conn);

  bool has_chunk(std::string_view id) const { return ids_.find(id) != InternTable::kNone; }
  void add_chunk(std::string_view id, std::string_view text);

  // The same lookups through numbers the caller keeps: a chunk id's number, a text's number
  // (kNone when absent; a number once given never changes).
  static constexpr uint32_t kNone = InternTable::kNone;
  uint32_t chunk_number(std::string_view id) const { return ids_.find(id); }
  uint32_t text_number(std::string_view text) const { return texts_.find(text); }
  // Adds a chunk the store did not hold; returns its number and its text's.
  std::pair<uint32_t, uint32_t> add_new_chunk(std::string_view id, std::string_view text);
  MatchLookup find_edge(uint32_t from_text, uint32_t to_text, std::string_view relation,
                        int64_t event_time);
  MatchLookup find_meta(uint32_t from_text, uint32_t to_text, std::string_view relation);
  // Rows inserted between the chunks numbered `from_chunk` and `to_chunk`.
  void add_edge(uint32_t from_chunk, uint32_t to_chunk, std::string_view relation,
                int64_t event_time, const ImportMatch& row);
  void add_meta(uint32_t from_chunk, uint32_t to_chunk, std::string_view relation,
                const ImportMatch& row);

  MatchLookup find_edge(std::string_view from_text, std::string_view to_text,
                        std::string_view relation, int64_t event_time);
  MatchLookup find_meta(std::string_view from_text, std::string_view to_text,
                        std::string_view relation);
  // A row the import inserted between chunks stored under `from_id` and `to_id`.
  void add_edge(std::string_view from_id, std::string_view to_id, std::string_view relation,
                int64_t event_time, const ImportMatch& row);
  void add_meta(std::string_view from_id, std::string_view to_id, std::string_view relation,
                const ImportMatch& row);

  // The value a REAL column reads back for `v`.
  static double stored_real(double v) { return v == 0.0 ? 0.0 : v; }

 private:

  struct Key {
    uint32_t from = 0;
    uint32_t to = 0;
    uint32_t relation = 0;
    int64_t event_time = 0;
    bool operator==(const Key& o) const {
      return from == o.from && to == o.to && relation == o.relation && event_time == o.event_time;
    }
  };
  struct Slot {
    Key key;
    uint32_t rows = 0;  // 0: a free slot
    ImportMatch match;
  };
  // Open addressing over Slot; pointers to a slot stay valid until the next insert.
  struct Table {
    std::vector<Slot> slots;
    size_t used = 0;
    Slot* find(const Key& key);
    Slot& insert(const Key& key);
    static size_t hash(const Key& k);
  };

  // The text id of the row stored under `id`, or kNone when there is none (or it is not text).
  uint32_t chunk_text(std::string_view id) const;
  MatchLookup find(Table& table, std::string_view from_text, std::string_view to_text,
                   std::string_view relation, int64_t event_time);
  MatchLookup find_numbers(Table& table, uint32_t from_text, uint32_t to_text,
                           std::string_view relation, int64_t event_time);
  void add_numbers(Table& table, uint32_t from_text, uint32_t to_text, std::string_view relation,
                   int64_t event_time, const ImportMatch& row);
  void add(Table& table, std::string_view from_id, std::string_view to_id,
           std::string_view relation, int64_t event_time, const ImportMatch& row);

  InternTable texts_;
  InternTable ids_;                  // chunk ids
  std::vector<uint32_t> id_text_;    // by chunk id number: its text id or kNone
  InternTable relations_;
  Table edges_;
  Table metas_;
};

}  // namespace tarnwick::cli::commands::io
