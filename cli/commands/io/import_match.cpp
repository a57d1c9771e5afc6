#include "cli/commands/io/import_match.hpp"

#include <functional>

namespace tarnwick::cli::commands::io {

namespace {

uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDu;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53u;
  return h ^ (h >> 33);
}

}  // namespace

size_t InternTable::probe(std::string_view s, uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint32_t v = slots_[i];
    if (v == 0) return i;
    if (hashes_[v - 1] == hash && at(v - 1) == s) return i;
  }
}

uint32_t InternTable::find(std::string_view s) const {
  if (slots_.empty()) return kNone;
  const uint32_t v = slots_[probe(s, std::hash<std::string_view>()(s))];
  return v == 0 ? kNone : v - 1;
}

uint32_t InternTable::intern(std::string_view s) {
  if (2 * (starts_.size() + 1) > slots_.size()) grow();
  const uint64_t hash = std::hash<std::string_view>()(s);
  const size_t i = probe(s, hash);
  if (slots_[i] != 0) return slots_[i] - 1;
  const auto id = static_cast<uint32_t>(starts_.size());
  starts_.push_back(bytes_.size());
  bytes_.append(s);
  hashes_.push_back(hash);
  slots_[i] = id + 1;
  return id;
}

void InternTable::grow() {
  std::vector<uint32_t> slots(slots_.empty() ? 1024 : 2 * slots_.size(), 0);
  const size_t mask = slots.size() - 1;
  for (uint32_t id = 0; id < starts_.size(); ++id) {
    size_t i = hashes_[id] & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = id + 1;
  }
  slots_ = std::move(slots);
}

MatchIndex::Slot* MatchIndex::Table::find(const Key& key) {
  if (slots.empty()) return nullptr;
  const size_t mask = slots.size() - 1;
  for (size_t i = hash(key) & mask;; i = (i + 1) & mask) {
    Slot& slot = slots[i];
    if (slot.rows == 0) return nullptr;
    if (slot.key == key) return &slot;
  }
}

MatchIndex::Slot& MatchIndex::Table::insert(const Key& key) {
  if (2 * (used + 1) > slots.size()) {
    std::vector<Slot> old = std::move(slots);
    slots.assign(old.empty() ? 1024 : 2 * old.size(), Slot{});
    const size_t mask = slots.size() - 1;
    for (Slot& s : old) {
      if (s.rows == 0) continue;
      size_t i = hash(s.key) & mask;
      while (slots[i].rows != 0) i = (i + 1) & mask;
      slots[i] = s;
    }
  }
  const size_t mask = slots.size() - 1;
  for (size_t i = hash(key) & mask;; i = (i + 1) & mask) {
    Slot& slot = slots[i];
    if (slot.rows == 0) {
      slot.key = key;
      ++used;
      return slot;
    }
    if (slot.key == key) return slot;
  }
}

size_t MatchIndex::Table::hash(const Key& k) {
  return static_cast<size_t>(
      mix((uint64_t{k.from} << 32 | k.to) ^ mix(uint64_t{k.relation} ^
                                                static_cast<uint64_t>(k.event_time) << 8)));
}

Result<std::optional<MatchIndex>> MatchIndex::load(store::Connection& conn) {
  MatchIndex index;
  {
    TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare_uncached("SELECT id, text FROM chunks"));
    while (true) {
      TW_ASSIGN_OR_RETURN(bool row, stmt.step());
      if (!row) break;
      if (stmt.column_type(0) != SQLITE_TEXT) return std::optional<MatchIndex>();
      const uint32_t text =
          stmt.column_type(1) == SQLITE_TEXT ? index.texts_.intern(stmt.text_view_at(1)) : kNone;
      index.ids_.intern(stmt.text_view_at(0));
      index.id_text_.push_back(text);
    }
  }
  // A row takes part when the lookup's join and comparisons can reach it: text ids and
  // relation, an integer event time. Values are read as the lookup query reads them.
  {
    TW_ASSIGN_OR_RETURN(
        auto stmt, conn.prepare_uncached(
                       "SELECT id, from_id, to_id, relation, event_time, confidence, valid_to FROM "
                       "causal_edges WHERE typeof(from_id) = 'text' AND typeof(to_id) = 'text' "
                       "AND typeof(relation) = 'text' AND typeof(event_time) = 'integer'"));
    while (true) {
      TW_ASSIGN_OR_RETURN(bool row, stmt.step());
      if (!row) break;
      ImportMatch m;
      m.id = stmt.int64_at(0);
      m.confidence = stmt.double_at(5);
      if (!stmt.is_null(6)) m.valid_to = stmt.int64_at(6);
      index.add(index.edges_, stmt.text_view_at(1), stmt.text_view_at(2), stmt.text_view_at(3),
                stmt.int64_at(4), m);
    }
  }
  {
    TW_ASSIGN_OR_RETURN(
        auto stmt,
        conn.prepare_uncached("SELECT id, from_id, to_id, relation, confidence, valid_to, "
                              "valid_from FROM meta_causal_edges WHERE typeof(from_id) = 'text' "
                              "AND typeof(to_id) = 'text' AND typeof(relation) = 'text'"));
    while (true) {
      TW_ASSIGN_OR_RETURN(bool row, stmt.step());
      if (!row) break;
      ImportMatch m;
      m.id = stmt.int64_at(0);
      m.confidence = stmt.double_at(4);
      if (!stmt.is_null(5)) m.valid_to = stmt.int64_at(5);
      if (!stmt.is_null(6)) m.valid_from = stmt.int64_at(6);
      index.add(index.metas_, stmt.text_view_at(1), stmt.text_view_at(2), stmt.text_view_at(3), 0,
                m);
    }
  }
  return std::optional<MatchIndex>(std::move(index));
}

uint32_t MatchIndex::chunk_text(std::string_view id) const {
  const uint32_t n = ids_.find(id);
  return n == kNone ? kNone : id_text_[n];
}

void MatchIndex::add_chunk(std::string_view id, std::string_view text) {
  const uint32_t n = ids_.intern(id);
  if (n == id_text_.size()) id_text_.push_back(texts_.intern(text));
}

MatchLookup MatchIndex::find(Table& table, std::string_view from_text, std::string_view to_text,
                             std::string_view relation, int64_t event_time) {
  return find_numbers(table, texts_.find(from_text), texts_.find(to_text), relation, event_time);
}

MatchLookup MatchIndex::find_numbers(Table& table, uint32_t from_text, uint32_t to_text,
                                     std::string_view relation, int64_t event_time) {
  if (from_text == kNone || to_text == kNone) return {};
  const Key key{from_text, to_text, relations_.find(relation), event_time};
  if (key.relation == kNone) return {};
  Slot* slot = table.find(key);
  if (slot == nullptr) return {};
  if (slot->rows > 1) return MatchLookup{nullptr, true};
  return MatchLookup{&slot->match, false};
}

void MatchIndex::add(Table& table, std::string_view from_id, std::string_view to_id,
                     std::string_view relation, int64_t event_time, const ImportMatch& row) {
  add_numbers(table, chunk_text(from_id), chunk_text(to_id), relation, event_time, row);
}

void MatchIndex::add_numbers(Table& table, uint32_t from_text, uint32_t to_text,
                             std::string_view relation, int64_t event_time,
                             const ImportMatch& row) {
  // A row whose chunk is missing (or holds no text) is one the lookup's join never reaches.
  if (from_text == kNone || to_text == kNone) return;
  const Key key{from_text, to_text, relations_.intern(relation), event_time};
  Slot& slot = table.insert(key);
  if (++slot.rows == 1) {
    slot.match = row;
    slot.match.confidence = stored_real(row.confidence);
  }
}

MatchLookup MatchIndex::find_edge(std::string_view from_text, std::string_view to_text,
                                  std::string_view relation, int64_t event_time) {
  return find(edges_, from_text, to_text, relation, event_time);
}

MatchLookup MatchIndex::find_meta(std::string_view from_text, std::string_view to_text,
                                  std::string_view relation) {
  return find(metas_, from_text, to_text, relation, 0);
}

void MatchIndex::add_edge(std::string_view from_id, std::string_view to_id,
                          std::string_view relation, int64_t event_time, const ImportMatch& row) {
  add(edges_, from_id, to_id, relation, event_time, row);
}

void MatchIndex::add_meta(std::string_view from_id, std::string_view to_id,
                          std::string_view relation, const ImportMatch& row) {
  add(metas_, from_id, to_id, relation, 0, row);
}

std::pair<uint32_t, uint32_t> MatchIndex::add_new_chunk(std::string_view id,
                                                       std::string_view text) {
  const uint32_t n = ids_.intern(id);
  if (n == id_text_.size()) id_text_.push_back(texts_.intern(text));
  return {n, id_text_[n]};
}

MatchLookup MatchIndex::find_edge(uint32_t from_text, uint32_t to_text,
                                  std::string_view relation, int64_t event_time) {
  return find_numbers(edges_, from_text, to_text, relation, event_time);
}

MatchLookup MatchIndex::find_meta(uint32_t from_text, uint32_t to_text,
                                  std::string_view relation) {
  return find_numbers(metas_, from_text, to_text, relation, 0);
}

void MatchIndex::add_edge(uint32_t from_chunk, uint32_t to_chunk, std::string_view relation,
                          int64_t event_time, const ImportMatch& row) {
  add_numbers(edges_, id_text_[from_chunk], id_text_[to_chunk], relation, event_time, row);
}

void MatchIndex::add_meta(uint32_t from_chunk, uint32_t to_chunk, std::string_view relation,
                          const ImportMatch& row) {
  add_numbers(metas_, id_text_[from_chunk], id_text_[to_chunk], relation, 0, row);
}

}  // namespace tarnwick::cli::commands::io
