/*
 * Tests the wiki command: slugs, label shortening, JSON and debug quoting, argument parsing, the
 * Obsidian-style vault writer, the HTML graph page with its inlined vis-network script, and
 * behaviour when the disk fills up. A fixture builds three edges over three nodes plus one fact in
 * a temp directory named per process and per test. The full-disk tests mount a small tmpfs through
 * SmallTmpfs, fill it to a set amount of free room, and skip when no tmpfs can be mounted.
 */
#include "cli/commands/misc/wiki.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "cli/commands/misc/vis_network.hpp"
#include "core/store/decisions.hpp"
#include "core/store/pool.hpp"
#include "tests/cli/env_guard.hpp"
#include "tests/support/small_tmpfs.hpp"

namespace tarnwick::cli::commands::misc {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes. A missing file gives an empty string rather than an error.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// A slug is the lower-cased words joined by dashes, then a dash and a 16-hex-digit suffix computed
// from the text.
TEST(WikiSlug, WordsLowerCasedCutAndHashed) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"Ran the migration on Friday!", "ran-the-migration-on-friday-f187da92b038d5f4"},
      {"Deploy v2.1 → rollback", "deploy-v2-1-rollback-270c818a434e970f"},
      {"Ünïcode Straße ÄÖ", "ünïcode-straße-äö-a8c5688622b0afaa"},
      // No letters or digits: the slug is the hash alone after its dash.
      {"!!! ???", "-64154c4ba80906a9"},
      // 60 characters are read, 50 bytes kept; a two-byte letter is never split.
      {std::string(70, 'x'), std::string(50, 'x') + "-513a36f59147a8dd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wiki_slug(c.text), c.want);
  }
  std::string e40;
  for (int i = 0; i < 40; ++i) e40 += "é";
  std::string e25;
  for (int i = 0; i < 25; ++i) e25 += "é";
  // Forty two-byte "é" make 80 bytes. Keeping 50 bytes ends exactly after the 25th "é", so no
  // letter is split.
  EXPECT_EQ(wiki_slug(e40), e25 + "-b455665747c74705");
}

TEST(WikiText, LabelsJsonAndQuotedArguments) {
  // The limit is counted in bytes. 58 "a" plus "é" is exactly 60 bytes and stays whole, while 59
  // "a" plus "é" is 61 bytes, so it is cut with "…".
  const std::string sixty(60, 'a');
  EXPECT_EQ(shorten_label(sixty, 60), sixty);
  EXPECT_EQ(shorten_label(sixty + "b", 60), sixty + "…");
  // A cut inside "é" backs off to the boundary before it.
  EXPECT_EQ(shorten_label(std::string(58, 'a') + "é", 60), std::string(58, 'a') + "é");
  EXPECT_EQ(shorten_label(std::string(59, 'a') + "é", 60), std::string(59, 'a') + "…");

  // Quotes and newlines are escaped but "<" is left as is here. Input that is not valid UTF-8
  // gives an empty JSON string rather than partial text.
  EXPECT_EQ(json_text("say \"hi\"\n<b>"), "\"say \\\"hi\\\"\\n<b>\"");
  EXPECT_EQ(json_text("bad \xff byte"), "\"\"");
  EXPECT_EQ(graph_node(3, "short"), R"j({"id":3,"label":"short","title":"short"})j");

  EXPECT_EQ(debug_quoted("a\"b\\c\td"), "\"a\\\"b\\\\c\\td\"");
  EXPECT_EQ(debug_quoted("x\x01y"), "\"x\\u{1}y\"");
}

TEST(WikiArgs, PairsReadLeftToRight) {
  // A repeated flag keeps its last value, so --out ends as "b".
  auto opts = parse_wiki_args({"--format", "obsidian", "--out", "a", "--out", "b", "--db", "d"});
  ASSERT_TRUE(opts.ok());
  EXPECT_EQ(opts->format, "obsidian");
  EXPECT_EQ(opts->out, fs::path("b"));
  EXPECT_EQ(opts->db, "d");

  // A flag with no value after it sets its option back to the default. The trailing --format
  // discards the earlier "obsidian" and leaves "html".
  auto trailing = parse_wiki_args({"--format", "obsidian", "--format"});
  ASSERT_TRUE(trailing.ok());
  EXPECT_EQ(trailing->format, "html");
  EXPECT_EQ(parse_wiki_args({"--out"})->out, fs::path());
  EXPECT_EQ(parse_wiki_args({"--db"})->db, "");

  // A bare argument, a stray word after a pair, and an unrecognised flag are all rejected. In each
  // case the message names the last argument.
  for (const Args& args : {Args{"some/path"}, Args{"--out", "a", "stray"}, Args{"--verbose"}}) {
    auto r = parse_wiki_args(args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "unknown flag \"" + args.back() + "\"");
  }
}

// Builds an EdgeRow field by field, so the fixture can list edges on one line each.
store::EdgeRow edge(std::string from_id, std::string decision, std::string to_id,
                    std::string outcome, std::string relation, double confidence,
                    std::optional<std::string> tag, std::string source) {
  store::EdgeRow e;
  e.from_id = std::move(from_id);
  e.decision = std::move(decision);
  e.to_id = std::move(to_id);
  e.outcome = std::move(outcome);
  e.relation = std::move(relation);
  e.confidence = confidence;
  e.task_tag = std::move(tag);
  e.discovered_by = std::move(source);
  return e;
}

// Three edges over three nodes, most confident first as the store lists them.
class WikiFixture : public ::testing::Test {
 protected:
  // The pid and test name keep parallel runs apart. remove_all first clears anything a crashed
  // earlier run left behind.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tw_wiki_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // "weird" is not one of the three relation names in the legend, so it takes the fallback
    // symbol and colour. kBroke carries HTML markup to check that the page escapes it.
    edges_ = {
        edge("c1", kMigration, "c2", kBroke, "caused", 0.9, "deploy", "user"),
        edge("c1", kMigration, "c3", kRolled, "prevented", 0.5, std::nullopt, "llm_inferred"),
        edge("c3", kRolled, "c2", kBroke, "weird", 0.25, "ops", "rule"),
    };
    store::FactRow fact;
    fact.key = "deploy.day";
    fact.value = "Fridays are for <i>deploys</i>";
    fact.scope = "global";
    fact.source = "user";
    fact.confidence = 0.8;
    facts_ = {fact};
  }
  void TearDown() override { fs::remove_all(dir_); }

  static constexpr const char* kMigration = "Ran the migration on Friday";
  static constexpr const char* kBroke = "Build broke <img src=x onerror=alert(1)>";
  static constexpr const char* kRolled = "Rolled back";

  fs::path dir_;
  std::vector<store::EdgeRow> edges_;
  std::vector<store::FactRow> facts_;
};

TEST_F(WikiFixture, VaultNotesLinkBothWays) {
  auto notes = write_vault(dir_, edges_, facts_);
  ASSERT_TRUE(notes.ok()) << notes.error().to_string();
  // The count is node notes only: three nodes, with the fact note not counted.
  EXPECT_EQ(*notes, 3u);

  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
    files.push_back(fs::relative(entry.path(), dir_).string());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> want = {"Facts",
                                   "Facts/" + wiki_slug(facts_[0].value) + ".md",
                                   "README.md",
                                   wiki_slug(kBroke) + ".md",
                                   wiki_slug(kMigration) + ".md",
                                   wiki_slug(kRolled) + ".md"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files, want);

  // The node reached first by an incoming edge takes its details from that edge.
  EXPECT_EQ(read_file(dir_ / (wiki_slug(kRolled) + ".md")),
            "---\nid: \"c3\"\nslug: \"" + wiki_slug(kRolled) +
                "\"\n---\n\n## Rolled back\n\n### Connections\n\n"
                "- **prevented** ⊣ [[" +
                wiki_slug(kMigration) +
                "|Ran the migration on Friday]] (50% confidence)\n"
                "- **weird** — [[" +
                wiki_slug(kBroke) +
                "|Build broke <img src=x onerror=alert(1)>]] (25% confidence)\n"
                "\n### Details\n\n| Field | Value |\n|---|---|\n| Task | — |\n"
                "| Relation | prevented |\n| Confidence | 50% |\n| Source | llm_inferred |\n");
  // The fact confidence 0.8 is printed with two decimals. The HTML in the value is kept raw in
  // Markdown.
  EXPECT_EQ(read_file(dir_ / "Facts" / (wiki_slug(facts_[0].value) + ".md")),
            "---\nkey: \"deploy.day\"\nscope: \"global\"\nconfidence: 0.80\n---\n\n"
            "## Fridays are for <i>deploys</i>\n\n- **Category**: deploy.day\n"
            "- **Scope**: global\n- **Source**: user\n");
  EXPECT_EQ(read_file(dir_ / "README.md"),
            "# Tarnwick Vault\n\n3 causal edges across 3 unique nodes.\n1 facts recorded.\n\n"
            "Open this folder in [Obsidian](https://obsidian.md) to see the graph.\n"
            "Edge type legend: → caused, ⇒ enabled, ⊣ prevented\n");
}

TEST_F(WikiFixture, EmptyVaultHoldsOnlyTheReadme) {
  auto notes = write_vault(dir_, {}, {});
  ASSERT_TRUE(notes.ok());
  EXPECT_EQ(*notes, 0u);
  EXPECT_TRUE(fs::is_directory(dir_ / "Facts"));
  EXPECT_TRUE(fs::is_empty(dir_ / "Facts"));
  // The two entries are the Facts directory and README.md.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

// Every file under `dir` by its path relative to it, with its bytes.
std::map<std::string, std::string> files_under(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) out[fs::relative(entry.path(), dir).string()] = read_file(entry);
  }
  return out;
}

// A vault rewritten on a full disk: the run stops at the first file that does not fit, names it,
// and leaves every file either as it was or whole in its new form, with no temp file beside.
TEST_F(WikiFixture, FullDiskLeavesEveryNoteOldOrWholeAndNamesTheFile) {
  // The vault written whole to a separate directory is the reference for every note's final form.
  ASSERT_TRUE(write_vault(dir_ / "complete", edges_, facts_).ok());
  const auto complete = files_under(dir_ / "complete");
  struct Case {
    const char* name;
    size_t room;
    std::string stops_at;
  };
  const Case cases[] = {
      {"no room at all", 0, wiki_slug(kMigration) + ".md"},
      // A replaced note gives its old page back, so only new files need room: the new node's
      // note takes the one page left, and the fact's note is the first that finds none.
      {"room for one new note", 4096, "Facts/" + wiki_slug(facts_[0].value) + ".md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh 1 MiB tmpfs, so the fill from one case does not carry into the next.
    testing::SmallTmpfs disk(dir_ / "disk", 1 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted here: " << disk.why_not();
    const fs::path vault = dir_ / "disk" / "vault";
    // The first vault holds only the migration and broke nodes. The rewrite therefore replaces
    // those two notes and creates the rolled-back note, the fact note and the Facts directory.
    ASSERT_TRUE(write_vault(vault, {edges_[0]}, {}).ok());
    const auto before = files_under(vault);
    ASSERT_TRUE(disk.fill(c.room));

    auto written = write_vault(vault, edges_, facts_);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().to_string(),
              (vault / c.stops_at).string() + ": No space left on device");
    // A file matching neither map, such as a leftover temp file or a half-written note, fails this
    // check.
    for (const auto& [name, bytes] : files_under(vault)) {
      SCOPED_TRACE(name);
      const auto old = before.find(name);
      const auto whole = complete.find(name);
      EXPECT_TRUE((old != before.end() && bytes == old->second) ||
                  (whole != complete.end() && bytes == whole->second));
    }
    // The note the run stopped at exists afterwards only if it existed before.
    EXPECT_EQ(files_under(vault).count(c.stops_at), before.count(c.stops_at));
  }
}

// The command on a full disk: the page it would replace stays as it was, and the error names it.
TEST_F(WikiFixture, FullDiskKeepsThePageItWouldReplace) {
  // Clears TARNWICK_* settings and DEEPSEEK_API_KEY so the command reads only the arguments given,
  // and restores them when the test ends.
  testing::EnvGuard env;
  env.clear_settings();
  fs::create_directories(dir_);
  const fs::path db = dir_ / "store.db";
  {
    auto store = store::open_file(db.string());
    ASSERT_TRUE(store.ok()) << store.error().to_string();
    ASSERT_TRUE(store::record_decision_full(*store, kMigration, kBroke, "caused", 0.9, "deploy",
                                            "user", 1000, std::nullopt, std::nullopt, std::nullopt)
                    .ok());
  }
  testing::SmallTmpfs disk(dir_ / "disk", 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted here: " << disk.why_not();
  const fs::path out_dir = dir_ / "disk" / "w";
  fs::create_directories(out_dir);
  std::ofstream(out_dir / "graph.html") << "the page of an earlier run";
  // Only 64 KiB stays free, which the test expects to be too little for the new page with its
  // inlined script.
  ASSERT_TRUE(disk.fill(64 << 10));

  std::ostringstream out;
  std::ostringstream err;
  auto r = wiki({"--db", db.string(), "--out", out_dir.string()}, out, err);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), (out_dir / "graph.html").string() + ": No space left on device");
  const auto left = files_under(out_dir);
  // A single file means nothing else was left in the output directory beside the old page.
  EXPECT_EQ(left.size(), 1u);
  EXPECT_TRUE(read_file(out_dir / "graph.html") == "the page of an earlier run")
      << fs::file_size(out_dir / "graph.html") << " bytes";
}

// The two data arrays of a page: the text between "new vis.DataSet([" and "]);".
std::vector<std::string> data_arrays(const std::string& page) {
  std::vector<std::string> out;
  size_t at = 0;
  const std::string open = "new vis.DataSet([";
  while ((at = page.find(open, at)) != std::string::npos) {
    at += open.size();
    // Both array literals of the page are collected in order. The node array comes first and the
    // edge array second.
    out.push_back(page.substr(at, page.find("]);", at) - at));
  }
  return out;
}

TEST_F(WikiFixture, PageDataCannotCloseItsScript) {
  const std::string page = render_graph_page(edges_, facts_);
  EXPECT_NE(page.find("<div id=\"stats\">3 edges · 3 nodes · 1 facts</div>"), std::string::npos);
  const auto arrays = data_arrays(page);
  ASSERT_EQ(arrays.size(), 2u);
  for (const std::string& a : arrays) EXPECT_EQ(a.find('<'), std::string::npos) << a;
  // rfind(x, 0) == 0 is a starts-with check. Node ids follow first appearance: the migration is 0,
  // broke is 1, rolled back is 2, and the fact is 3. Node labels are cut after 30 bytes here, so
  // "Build broke <img src=x onerror" gets an ellipsis.
  EXPECT_EQ(arrays[0].rfind(
                R"j({"id":0,"label":"Ran the migration on Friday","title":"Ran the migration on Friday"},)j"
                R"j({"id":1,"label":"Build broke \u003cimg src=x onerror…",)j",
                0),
            0u)
      << arrays[0];
  // The fact label is cut after 25 bytes. Its title carries the full value behind "FACT: ", and it
  // is drawn as a box.
  EXPECT_NE(arrays[0].find(R"j({"id":3,"label":"Fridays are for \u003ci>deploy…","title":"FACT: )j"
                           R"j(Fridays are for \u003ci>deploys\u003c/i>","shape":"box","color":)j"
                           R"j({"background":"#fef9e7","border":"#f39c12"}})j"),
            std::string::npos);
  // Edge colour, label and dashes follow the relation: caused is red and solid, prevented is blue
  // and dashed, and the unknown relation is orange. Each title shows the confidence as a whole
  // percent.
  EXPECT_EQ(arrays[1].rfind(
                R"j({"from":0,"to":1,"color":{"color":"#e74c3c"},"label":"caused","dashes":false,)j"
                R"j("title":"caused (90%)"},{"from":0,"to":2,"color":{"color":"#3498db"},)j"
                R"j("label":"prevented","dashes":true,"title":"prevented (50%)"},)j"
                R"j({"from":2,"to":1,"color":{"color":"#f39c12"},"label":"weird","dashes":false,)j"
                R"j("title":"weird (25%)"})j",
                0),
            0u)
      << arrays[1];
}

TEST_F(WikiFixture, FactsAloneStartAtIndexZeroWithoutALeadingComma) {
  const auto facts_only = data_arrays(render_graph_page({}, facts_));
  ASSERT_EQ(facts_only.size(), 2u);
  // With no edges, the fact takes id 0 and its object starts the array directly.
  EXPECT_EQ(facts_only[0].rfind(R"j({"id":0,"label":"Fridays)j", 0), 0u) << facts_only[0];
  EXPECT_EQ(facts_only[1], "");
  const std::string empty = render_graph_page({}, {});
  EXPECT_NE(empty.find("0 edges · 0 nodes · 0 facts"), std::string::npos);
  EXPECT_EQ(data_arrays(empty), (std::vector<std::string>{"", ""}));
}

std::string sha384_sri(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha384(), nullptr), 1);
  // Base64 needs 4 characters per 3 digest bytes, rounded up, plus one for the NUL that
  // EVP_EncodeBlock writes. A 48-byte SHA-384 digest gives 64 characters.
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest,
                                static_cast<int>(len));
  // Resizing to the returned length drops that NUL.
  b64.resize(static_cast<size_t>(n));
  return "sha384-" + b64;
}

TEST(WikiScript, EmbeddedBuildIsThePinnedOne) {
  // TW_VIS_NETWORK_DIR comes from the build and points at the vendored script and its recorded
  // digest.
  const fs::path dir = TW_VIS_NETWORK_DIR;
  std::string recorded = read_file(dir / "SHA384");
  // Trailing whitespace, such as a final newline, is trimmed so only the digest text is compared.
  while (!recorded.empty() && std::isspace(static_cast<unsigned char>(recorded.back()))) {
    recorded.pop_back();
  }
  const std::string vendored = read_file(dir / "vis-network.min.js");
  EXPECT_EQ(sha384_sri(vendored), recorded);
  // The file on disk, the copy built into the binary, and the constant must all match the recorded
  // digest.
  EXPECT_EQ(sha384_sri(vis_network_js()), recorded);
  EXPECT_EQ(vis_network_sha384(), recorded);
  EXPECT_TRUE(vis_network_js() == vendored);
  // Inline in the page, the script must not end its own element early.
  EXPECT_EQ(vendored.find("</script"), std::string::npos);
  const std::string page = render_graph_page({}, {});
  EXPECT_NE(page.find(vendored), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::cli::commands::misc
