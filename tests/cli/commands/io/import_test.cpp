#include "cli/commands/io/import.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <sstream>

#include "cli/commands/io/export.hpp"
#include "core/patterns/tokenizer.hpp"
#include "core/util/clock.hpp"
#include "tests/cli/env_guard.hpp"
#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::cli::commands::io {
namespace {

constexpr std::string_view kChunks =
    R"({"created_at":1,"id":"A","text":"switch the cache to redis","type":"chunk"})"
    "\n"
    R"({"created_at":2,"id":"B","text":"latency fell","type":"chunk"})"
    "\n";
constexpr std::string_view kEdge =
    R"({"confidence":0.9,"discovered_at":3,"discovered_by":"human","event_time":4,"from_id":"A","outcome_polarity":"positive","relation":"caused","task_tag":"t","to_id":"B","type":"edge","valid_to":null})";
constexpr std::string_view kMeta =
    R"({"confidence":0.4,"confounded":true,"discovered_at":5,"from_id":"A","pattern":"p","relation":"similar_to","simpson":null,"strata":null,"strata_count":2,"to_id":"B","type":"meta_edge","valid_from":null,"valid_to":null})";

class ImportTest : public store::testing::StoreTest {
 protected:
  ImportStats import(std::string_view text, bool dry_run = false, bool align = false,
                     std::optional<std::string> tag = std::nullopt) {
    auto r = import_jsonl(store(), text, tag, dry_run, align);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : ImportStats{};
  }
  std::string all_records() {
    ExportOptions o;
    o.include_invalidated = true;
    o.redact = false;
    auto s = export_jsonl(store(), o);
    EXPECT_TRUE(s.ok());
    std::string out;
    for (size_t i = 1; i < s->lines.size(); ++i) out += s->lines[i] + "\n";
    return out;
  }
  int64_t rows() {
    return scalar("SELECT (SELECT COUNT(*) FROM chunks) + (SELECT COUNT(*) FROM causal_edges) + "
                  "(SELECT COUNT(*) FROM meta_causal_edges) + (SELECT COUNT(*) FROM bm25_index)");
  }
};

TEST_F(ImportTest, RoundTripsAndDeduplicates) {
  const std::string text = std::string(kChunks) + std::string(kEdge) + "\n" + std::string(kMeta);
  ImportStats s = import(text);
  EXPECT_EQ(s.imported, 2u);
  EXPECT_EQ(s.skipped_invalid, 0u);
  const std::string first = all_records();
  // Texts are stored under content ids and carry token postings.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chunks WHERE id = '" + content_chunk_id("latency fell") +
                   "'"),
            1);
  EXPECT_GT(scalar("SELECT COUNT(*) FROM bm25_index WHERE token = 'redis'"), 0);

  // A second store fed the first's export holds the same records.
  {
    store::testing::TempDir other;
    auto b = store::open_file(other.file("b.db"));
    ASSERT_TRUE(b.ok());
    auto again = import_jsonl(*b, first, std::nullopt, false, false);
    ASSERT_TRUE(again.ok());
    ExportOptions o;
    o.include_invalidated = true;
    o.redact = false;
    auto s2 = export_jsonl(*b, o);
    ASSERT_TRUE(s2.ok());
    std::string second;
    for (size_t i = 1; i < s2->lines.size(); ++i) second += s2->lines[i] + "\n";
    EXPECT_EQ(first, second);
  }

  s = import(text);
  EXPECT_EQ(s.imported, 0u);
  EXPECT_EQ(s.skipped_duplicate, 2u);
  EXPECT_EQ(all_records(), first);

  // Align copies confidence and validity onto the match; nothing else changes.
  exec("UPDATE causal_edges SET valid_to = 77, confidence = 0.1");
  s = import(text, false, true);
  EXPECT_EQ(s.aligned, 2u);
  EXPECT_EQ(all_records(), first);

  // A dry run counts but writes nothing; two equal new lines both count.
  const int64_t before = rows();
  const std::string fresh = std::string(kChunks) +
                            R"({"from_id":"B","to_id":"A","relation":"enabled","type":"edge"})"
                            "\n"
                            R"({"from_id":"B","to_id":"A","relation":"enabled","type":"edge"})";
  s = import(fresh, true);
  EXPECT_EQ(s.imported, 2u);
  EXPECT_EQ(rows(), before);
}

// Chunk texts held as they are in the input and texts with escapes (decoded apart), an id that
// a later line gives another text, and a line the full parser reads: each edge joins the texts
// its ids named when it was read.
TEST_F(ImportTest, EdgesJoinTheTextsTheirIdsNamed) {
  const std::string lines =
      R"({"id":"A","text":"plain text","type":"chunk"})" "\n"
      R"({"id":"B","text":"quote \" and \u00e9","type":"chunk"})" "\n"
      R"({"from_id":"A","to_id":"B","relation":"caused","event_time":1,"type":"edge"})" "\n"
      R"({"id":"C","text":"other \" text, longer than the first","type":"chunk"})" "\n"
      R"({"from_id":"A","to_id":"B","relation":"caused","event_time":1,"type":"edge"})" "\n"
      R"({"id":"A","text":"tab\there","type":"chunk"})" "\n"
      R"({"from_id":"A","to_id":"B","relation":"caused","event_time":2,"type":"edge"})" "\n"
      R"({"id":"B","text":"nested line","type":"chunk","extra":{"x":[1]}})" "\n"
      R"({"from_id":"B","to_id":"A","relation":"enabled","event_time":3,"type":"edge"})" "\n";
  for (size_t padding : {size_t{0}, size_t{30000}}) {
    SCOPED_TRACE(padding);
    exec("DELETE FROM bm25_index; DELETE FROM causal_edges; DELETE FROM chunks");
    const ImportStats stats = import(lines + std::string(padding, '\n'));
    EXPECT_EQ(stats.imported, 3u);
    EXPECT_EQ(stats.skipped_duplicate, 1u);
    EXPECT_EQ(*text("SELECT group_concat(cf.text || ' > ' || ct.text, ' | ') FROM (SELECT * FROM "
                    "causal_edges ORDER BY id) ce JOIN chunks cf ON cf.id = ce.from_id JOIN chunks "
                    "ct ON ct.id = ce.to_id"),
              "plain text > quote \" and \u00e9 | tab\there > quote \" and \u00e9 | "
              "nested line > tab\there");
    EXPECT_EQ(scalar("SELECT count(*) FROM chunks WHERE id = '" + content_chunk_id("nested line") +
                     "'"),
              1);
  }
}

// Chunk rows written in batches keep the order of their lines (row ids), skip texts already
// written under another id, and are in place before the edges that refer to them.
TEST_F(ImportTest, ChunkRowsKeepTheirLineOrder) {
  std::string lines;
  std::string want;
  for (int i = 0; i < 150; ++i) {
    const int n = (i * 37) % 150;
    lines += fmt::format(R"({{"id":"c{}","text":"text {}","created_at":{},"type":"chunk"}})" "\n", i, n, i);
    want += fmt::format("text {}|{}\n", n, i);
    if (i % 50 == 49) {
      // The same text again under another id, and an edge between chunks of this stretch.
      lines += fmt::format(R"({{"id":"dup{}","text":"text {}","type":"chunk"}})" "\n", i, n);
      lines += fmt::format(R"({{"from_id":"c{}","to_id":"dup{}","relation":"caused","event_time":{},"type":"edge"}})" "\n", i - 1, i, i);
    }
  }
  EXPECT_EQ(import(lines).imported, 3u);
  std::string got;
  {
    auto conn = store::checkout_connection(store());
    auto stmt = (*conn)->prepare_uncached("SELECT text, created_at FROM chunks ORDER BY rowid");
    ASSERT_TRUE(stmt.ok());
    while (*stmt->step()) got += fmt::format("{}|{}\n", stmt->text_view_at(0), stmt->int64_at(1));
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(scalar("SELECT count(*) FROM causal_edges ce JOIN chunks c ON c.id = ce.to_id"), 3);
}

TEST_F(ImportTest, TaskTagOverrideAndDefaults) {
  const std::string text = std::string(kChunks) +
                           R"({"from_id":"A","to_id":"B","relation":"caused","event_time":1.7e9,"confidence":null,"type":"edge"})";
  EXPECT_EQ(import(text, false, false, "agent-b").imported, 1u);
  EXPECT_EQ(*this->text("SELECT task_tag FROM causal_edges"), "agent-b");
  EXPECT_EQ(scalar("SELECT event_time FROM causal_edges"), 0);
  EXPECT_EQ(*this->text("SELECT confidence FROM causal_edges"), "0.5");
  EXPECT_EQ(*this->text("SELECT discovered_by FROM causal_edges"), "llm_inferred");
}

TEST_F(ImportTest, UnusableLinesAreCountedNotFatal) {
  const std::string deep(100000, '[');
  const std::string cases[] = {
      "\xEF\xBB\xBF" + std::string(R"({"type":"chunk","id":"X","text":"x"})"),
      "[1,2]",
      "\"text\"",
      "42",
      R"({"type":"nope"})",
      R"({"type":7})",
      R"({"type":"chunk","id":"X"})",
      R"({"type":"edge","from_id":"A","to_id":"Z","relation":"caused"})",
      R"({"type":"edge","from_id":"A","relation":"caused"})",
      R"({"type":"chunk","id":"X","text":"x"} trailing)",
      deep,
  };
  std::string text = std::string(kChunks);
  for (const auto& c : cases) text += c + "\r\n";
  text += "   \n\n";
  ImportStats s = import(text);
  EXPECT_EQ(s.skipped_invalid, std::size(cases));
  EXPECT_EQ(s.imported, 0u);
}

TEST_F(ImportTest, FailuresLeaveTheStoreAsItWas) {
  struct Case {
    const char* name;
    std::string bad_line;
    std::string error;
  };
  const Case cases[] = {
      {"version 2", R"({"type":"header","format_version":2})",
       "unsupported format_version Number(2) (expected 1)"},
      {"version text", R"({"type":"header","format_version":"1"})",
       "unsupported format_version String(\"1\") (expected 1)"},
      {"no version", R"({"type":"header"})", "unsupported format_version Null (expected 1)"},
      {"version float", R"({"type":"header","format_version":1.5})",
       "unsupported format_version Number(1.5) (expected 1)"},
      {"version array", R"({"type":"header","format_version":[1,{"a":true}]})",
       "unsupported format_version Array [Number(1), Object {\"a\": Bool(true)}] (expected 1)"},
      {"refused relation",
       R"({"type":"edge","from_id":"A","to_id":"B","relation":"bogus","event_time":9})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = rows();
    // Lines before the bad one would add chunks and an edge; none of it may stay.
    const std::string text = std::string(kChunks) +
                             R"({"from_id":"B","to_id":"A","relation":"enabled","type":"edge"})" +
                             "\n" + c.bad_line + "\n";
    for (bool dry : {false, true}) {
      auto r = import_jsonl(store(), text, std::nullopt, dry, false);
      if (dry && c.error.empty()) continue;  // a dry run never reaches the store's checks
      ASSERT_FALSE(r.ok());
      if (!c.error.empty()) {
        EXPECT_EQ(r.error().message(), c.error);
      }
      EXPECT_EQ(rows(), before);
    }
  }
}

TEST_F(ImportTest, CommandReadsTheFileFirst) {
  tarnwick::testing::EnvGuard env;
  env.clear_settings();
  std::ostringstream out, err;
  const std::string db = dir_.file("sub/dir/x.db");
  auto r = import_command({dir_.file("missing.jsonl"), "--db", db}, out, err);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "sub"));

  const std::string file = dir_.file("in.jsonl");
  std::ofstream(file) << kChunks << kEdge << "\n";
  r = import_command({file, "--db", db, "--dry-run"}, out, err);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(out.str(),
            "=== Import complete (DRY RUN) ===\n"
            "  imported:          1\n"
            "  skipped_duplicate: 0\n"
            "  skipped_invalid:   0\n");
  std::ofstream(file, std::ios::binary) << "\xff\xfe";
  r = import_command({file, "--db", db}, out, err);
  EXPECT_FALSE(r.ok());

  // The file is checked whole, long ASCII runs included: a bad byte anywhere refuses it.
  const std::string run15 = R"({"type":"x"} )" + std::string(2, ' ');
  const struct {
    std::string bytes;
    bool valid;
  } files[] = {
      {run15 + "\xC3\xA9 \xEF\xBF\xBD \xF0\x9F\x98\x80", true},
      {std::string(7, ' ') + "\xff", false},
      {std::string(8, ' ') + "\xff", false},
      {std::string(16, ' ') + "\x80" + std::string(9, ' '), false},
      {run15 + "\xC3", false},
      {run15 + "\xED\xA0\x80", false},
      {std::string(24, ' '), true},
  };
  for (const auto& f : files) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << f.bytes;
    r = import_command({file, "--db", db, "--dry-run"}, out, err);
    EXPECT_EQ(r.ok(), f.valid) << f.bytes.size();
    if (!f.valid && !r.ok()) {
      EXPECT_EQ(r.error().to_string(), file + ": stream did not contain valid UTF-8");
    }
  }
}

// Lines find their matches in memory (an empty store, or one small next to the load) or by a
// query each (a large store); an empty store's large load also builds its secondary indexes at
// the end. Each case runs every way and must leave the same rows and counts. Blank lines make a
// load large without changing it; filler chunks make a store large.
TEST_F(ImportTest, EveryMatchingPathLeavesTheSameStore) {
  const std::string chunks =
      R"({"id":"A","text":"alpha","created_at":1,"type":"chunk"})"
      "\n"
      R"({"id":"B","text":"beta","created_at":2,"type":"chunk"})"
      "\n"
      R"({"id":"C","text":"gamma","created_at":3,"type":"chunk"})"
      "\n";
  const std::string e1 =
      R"({"from_id":"A","to_id":"B","relation":"caused","event_time":5,"confidence":0.8,"type":"edge"})";
  const std::string e1_changed =
      R"({"from_id":"A","to_id":"B","relation":"caused","event_time":5,"confidence":0.3,"valid_to":9,"type":"edge"})";
  const std::string e2_neg_zero =
      R"({"from_id":"B","to_id":"C","relation":"enabled","event_time":6,"confidence":-0.0,"type":"edge"})";
  const std::string e2_zero =
      R"({"from_id":"B","to_id":"C","relation":"enabled","event_time":6,"confidence":0,"type":"edge"})";
  const std::string m1 =
      R"({"from_id":"A","to_id":"C","relation":"refines","confidence":0.6,"discovered_at":7,"type":"meta_edge"})";
  const std::string m1_changed =
      R"({"from_id":"A","to_id":"C","relation":"refines","confidence":0.6,"discovered_at":7,"valid_from":8,"type":"meta_edge"})";
  // Rows already in the store: two edges the same line matches (the query picks the one of the
  // older chunk, not the older edge), a text
  // held under another text's content id, an event time that is not a whole number.
  const std::string twins =
      "INSERT INTO chunks (id, text, created_at) VALUES ('x1', 'alpha', 0), ('x2', 'alpha', 0), "
      "('x3', 'beta', 0);"
      "INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, discovered_at) "
      "VALUES ('x2', 'x3', 'caused', 0.4, 5, 0), ('x1', 'x3', 'caused', 0.2, 5, 0), "
      "('x1', 'x3', 'enabled', 0.2, 5.5, 0);"
      "INSERT INTO meta_causal_edges (from_id, to_id, relation, discovered_at) VALUES "
      "('x2', 'x3', 'refines', 0), ('x1', 'x3', 'refines', 0);";
  const std::string taken = "INSERT INTO chunks (id, text, created_at) VALUES ('" +
                            content_chunk_id("gamma") + "', 'not gamma', 0);";
  // Ends that share a text under other ids, an unused chunk, and edges a full export leaves out
  // (negative confidence or event time) or keeps (retired).
  const std::string filtered =
      chunks + R"({"id":"A2","text":"alpha","type":"chunk"})" "\n" +
      R"({"id":"U","text":"unused","type":"chunk"})" "\n" +
      R"({"from_id":"A2","to_id":"B","relation":"caused","event_time":5,"confidence":-0.5,"type":"edge"})" "\n" +
      R"({"from_id":"B","to_id":"C","relation":"caused","event_time":-3,"confidence":0.5,"type":"edge"})" "\n" +
      R"({"from_id":"A2","to_id":"C","relation":"prevented","event_time":1,"valid_to":4,"type":"edge"})" "\n" +
      R"({"from_id":"B","to_id":"A","relation":"contradicts","confidence":-1,"discovered_at":7,"type":"meta_edge"})" "\n";
  struct Case {
    const char* name;
    std::string setup;
    std::string lines;
    bool align;
    bool dry_run;
    bool rewrites = false;  // a line changes a row the load wrote
  };
  const Case cases[] = {
      {"repeats aligned", "", chunks + e1 + "\n" + e1_changed + "\n" + e1 + "\n" + m1 + "\n" +
                              m1_changed + "\n", true, false, true},
      {"repeats skipped", "", chunks + e1 + "\n" + e1_changed + "\n" + m1 + "\n" + m1, false,
       false},
      {"negative zero", "", chunks + e2_neg_zero + "\n" + e2_zero + "\n" + e2_neg_zero + "\n",
       true, false, true},
      {"filtered", "", filtered + e1 + "\n" + e1 + "\n", false, false},
      {"repeats unchanged", "", chunks + e1 + "\n" + e1 + "\n" + m1 + "\n" + m1 + "\n", true,
       false},
      {"store twins", twins, chunks + e1 + "\n" + e1_changed + "\n" + m1_changed + "\n" +
                                 R"({"from_id":"A","to_id":"B","relation":"enabled","event_time":5,"type":"edge"})" "\n",
       true, false},
      {"taken content id", taken, chunks + e2_zero + "\n" +
                                      R"({"id":"N","text":"not gamma","type":"chunk"})" "\n" +
                                      R"({"from_id":"B","to_id":"N","relation":"enabled","event_time":6,"confidence":0.5,"type":"edge"})" "\n",
       true, false},
      {"dry run", twins, chunks + e1 + "\n" + e1 + "\n" + e2_zero + "\n" + e2_zero + "\n",
       false, true},
  };
  const std::string filler = [] {
    std::string sql = "INSERT INTO chunks (id, text, created_at) VALUES ('filler0', 'f', 0)";
    for (int i = 1; i < 200; ++i) sql += fmt::format(", ('filler{}', 'f', 0)", i);
    return sql + ";";
  }();
  const std::string padding(30000, '\n');
  const std::string dump_sql =
      "SELECT 'chunk', id, text, created_at FROM (SELECT * FROM chunks WHERE id NOT LIKE "
      "'filler%' ORDER BY rowid) UNION ALL "
      "SELECT 'edge', id, from_id || '>' || to_id || ':' || relation, quote(confidence) || ' ' || "
      "quote(event_time) || ' ' || quote(valid_to) || ' ' || discovered_at FROM causal_edges "
      "UNION ALL SELECT 'meta', id, from_id || '>' || to_id || ':' || relation, "
      "quote(confidence) || ' ' || quote(valid_from) || ' ' || quote(valid_to) FROM "
      "meta_causal_edges UNION ALL SELECT 'posting', rowid, token, chunk_id FROM bm25_index UNION "
      "ALL SELECT 'index', name, tbl_name, sql FROM (SELECT * FROM sqlite_master WHERE type = 'index' "
      "ORDER BY name)";
  const clock::ScopedFakeClock fixed(1700000000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want;
    ImportStats want_stats;
    // First way: a large store, a query per line.
    for (int way = 0; way < 4; ++way) {
      SCOPED_TRACE(way);
      const bool large_store = way < 2;
      const bool padded = way % 2 == 1;
      if (!large_store && !c.setup.empty()) continue;  // those stores are not empty
      store::testing::TempDir dir;
      auto db = store::open_file(dir.file("w.db"));
      ASSERT_TRUE(db.ok());
      {
        auto conn = store::checkout_connection(*db);
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE((*conn)->exec(c.setup + (large_store ? filler : "")).ok());
      }
      auto r = import_jsonl(*db, c.lines + (padded ? padding : ""), std::nullopt, c.dry_run,
                            c.align);
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      std::string got;
      {
        auto conn = store::checkout_connection(*db);
        auto stmt = (*conn)->prepare_uncached(dump_sql);
        ASSERT_TRUE(stmt.ok());
        while (*stmt->step()) {
          for (int i = 0; i < 4; ++i) got += std::string(stmt->text_view_at(i)) + "|";
          got += "\n";
        }
      }
      // A load into an empty store that rewrote none of its rows knows the store's counts.
      EXPECT_EQ(r->loaded.has_value(), !large_store && !c.dry_run && !c.rewrites);
      if (r->loaded) {
        ExportOptions all;
        all.include_invalidated = true;
        all.redact = false;
        auto counts = export_counts(*db, all);
        ASSERT_TRUE(counts.ok());
        EXPECT_EQ(r->loaded->edges, counts->edges);
        EXPECT_EQ(r->loaded->meta_edges, counts->meta_edges);
        EXPECT_EQ(r->loaded->chunks, counts->chunks);
      }
      if (way == 0) {
        want = got;
        want_stats = *r;
        continue;
      }
      EXPECT_EQ(got, want);
      EXPECT_EQ(r->imported, want_stats.imported);
      EXPECT_EQ(r->aligned, want_stats.aligned);
      EXPECT_EQ(r->skipped_duplicate, want_stats.skipped_duplicate);
    }
  }
}

// The edge tables' CHECKs refuse the same values with the same errors whether the load checks
// them itself or SQLite does (a trigger the load does not know keeps SQLite's checks), in small
// loads and in large ones that defer indexes; the connection checks again afterwards.
TEST_F(ImportTest, EdgeTableChecksRefuseAsBefore) {
  const std::string edge = R"({"type":"edge","from_id":"A","to_id":"B","event_time":9,)";
  const std::string meta = R"({"type":"meta_edge","from_id":"A","to_id":"B",)";
  const std::pair<const char*, std::string> bad[] = {
      {"unknown relation", edge + R"("relation":"bogus"})"},
      {"relation casing", edge + R"("relation":"Caused"})"},
      {"relation padding", edge + R"("relation":"caused "})"},
      {"meta relation of an edge", edge + R"("relation":"refines"})"},
      {"polarity", edge + R"("relation":"caused","outcome_polarity":"good"})"},
      {"empty polarity", edge + R"("relation":"caused","outcome_polarity":""})"},
      {"meta relation", meta + R"("relation":"caused"})"},
  };
  const std::string good = std::string(kChunks) + std::string(kEdge) + "\n" + std::string(kMeta) +
                           "\n" + edge + R"("relation":"co_occurrence","outcome_polarity":null})" +
                           "\n";
  // Every pooled connection refuses a bad relation (none was left skipping checks).
  const auto bogus_insert_refused = [&] {
    std::vector<store::PooledConn> conns;
    for (int i = 0; i < 3; ++i) conns.push_back(std::move(*store::checkout_connection(store())));
    bool refused = true;
    for (auto& conn : conns) {
      EXPECT_TRUE(conn->exec("BEGIN").ok());
      auto st = conn->exec("INSERT INTO chunks (id, text, created_at) VALUES ('z', 'z', 0); "
                           "INSERT INTO causal_edges (from_id, to_id, relation, event_time, "
                           "discovered_at) VALUES ('z', 'z', 'bogus', 0, 0)");
      refused = refused && !st.ok() &&
                st.error().message().find("CHECK constraint failed") != std::string::npos;
      EXPECT_TRUE(conn->exec("ROLLBACK").ok());
    }
    return refused;
  };
  // First with SQLite's checks (the reference messages), then with the load's own.
  std::map<std::string, std::string> messages;
  for (bool sqlite_checks : {true, false}) {
    SCOPED_TRACE(sqlite_checks ? "SQLite checks" : "the load checks");
    exec(sqlite_checks
             ? "CREATE TRIGGER unknown_to_the_load AFTER INSERT ON chunks BEGIN SELECT 1; END"
             : "DROP TRIGGER unknown_to_the_load");
    for (const auto& [name, line] : bad) {
      SCOPED_TRACE(name);
      for (size_t padding : {size_t{0}, size_t{30000}}) {
        auto r = import_jsonl(store(), good + std::string(padding, '\n') + line, std::nullopt,
                              false, false);
        ASSERT_FALSE(r.ok());
        const std::string key = fmt::format("{} {}", name, padding);
        if (sqlite_checks) {
          EXPECT_EQ(r.error().message().rfind("CHECK constraint failed: ", 0), 0u);
          messages[key] = r.error().message();
        } else {
          EXPECT_EQ(r.error().message(), messages[key]);
        }
        EXPECT_EQ(rows(), 0);
        EXPECT_TRUE(bogus_insert_refused());
      }
    }
    auto r = import_jsonl(store(), good, std::nullopt, false, false);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->imported, 3u);
    EXPECT_TRUE(bogus_insert_refused());
    exec("DELETE FROM bm25_index; DELETE FROM meta_causal_edges; DELETE FROM causal_edges; "
         "DELETE FROM chunks");
  }
  // A trigger that writes a table with checks of its own keeps SQLite's checks on every table.
  exec("CREATE TRIGGER fact_per_edge AFTER INSERT ON causal_edges BEGIN INSERT INTO agent_facts "
       "(key, value, scope, created_at, updated_at) VALUES ('k', NEW.id, ':bad', 0, 0); END");
  auto r = import_jsonl(store(), good, std::nullopt, false, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("CHECK constraint failed: scope", 0), 0u)
      << r.error().message();
  EXPECT_EQ(rows(), 0);
}

// A refused line late in a large load into an empty store leaves it empty, its indexes in place.
TEST_F(ImportTest, RefusedLargeLoadKeepsTheSchema) {
  const std::string schema = *text("SELECT group_concat(name || sql, ';') FROM sqlite_master");
  const std::string lines = std::string(kChunks) + std::string(kEdge) + "\n" +
                            std::string(30000, '\n') +
                            R"({"type":"edge","from_id":"A","to_id":"B","relation":"bogus"})";
  auto r = import_jsonl(store(), lines, std::nullopt, false, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(*text("SELECT group_concat(name || sql, ';') FROM sqlite_master"), schema);
}

// A large import posts its tokens in bulk (the by-chunk index rebuilt inside the transaction):
// the postings, their row ids and the schema are those one posting a statement would leave.
TEST_F(ImportTest, BulkImportPostsAsOnePostingAStatement) {
  const std::string schema_before =
      *text("SELECT group_concat(name || ':' || sql, ';') FROM sqlite_master WHERE tbl_name = "
            "'bm25_index'");
  std::string lines;
  for (int i = 0; i < 3000; ++i) {
    lines += fmt::format(R"({{"id":"d{0}","text":"step {0} choose shard{1} retryPolicy cache","type":"chunk"}})"
                         "\n"
                         R"({{"id":"o{0}","text":"outcome {0} latency fell {2}","type":"chunk"}})"
                         "\n"
                         R"({{"from_id":"d{0}","to_id":"o{0}","relation":"caused","event_time":{0},"type":"edge"}})"
                         "\n",
                         i, i % 17, i * 7919);
  }
  EXPECT_EQ(import(lines).imported, 3000u);
  std::set<std::pair<std::string, std::string>> expected;
  {
    auto conn = store::checkout_connection(store());
    ASSERT_TRUE(conn.ok());
    auto stmt = (*conn)->prepare_uncached("SELECT id, text FROM chunks");
    ASSERT_TRUE(stmt.ok());
    while (*stmt->step()) {
      for (auto& token : tokenizer::tokenize(stmt->text_view_at(1), true)) {
        expected.emplace(std::move(token), std::string(stmt->text_view_at(0)));
      }
    }
  }
  ASSERT_GT(expected.size(), 30000u);  // enough for the bulk path
  std::string want;
  int64_t rowid = 0;
  for (const auto& [token, id] : expected) want += fmt::format("{}|{}|{}\n", ++rowid, token, id);
  std::string got;
  {
    auto conn = store::checkout_connection(store());
    auto stmt = (*conn)->prepare_uncached("SELECT rowid, token, chunk_id FROM bm25_index ORDER BY rowid");
    while (*stmt->step()) {
      got += fmt::format("{}|{}|{}\n", stmt->int64_at(0), stmt->text_view_at(1), stmt->text_view_at(2));
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(*text("SELECT group_concat(name || ':' || sql, ';') FROM sqlite_master WHERE "
                  "tbl_name = 'bm25_index'"),
            schema_before);
}

}  // namespace
}  // namespace tarnwick::cli::commands::io
