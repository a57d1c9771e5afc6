/*
 * Turns the store's edges and facts into files for browsing. wiki parses flags, opens the store,
 * and reads the edges that keyword_edge_search returns with no filters plus up to 500 valid facts.
 * It then either builds a note vault through write_vault or writes one page from
 * render_graph_page. In the vault, each edge endpoint becomes a node keyed by its id whose note
 * lists every edge touching it, and facts get their own notes under Facts. Slugs from wiki_slug
 * name both the note files and the links between them, so both must come from the same text.
 */
#include "cli/commands/misc/wiki.hpp"

#include <fmt/format.h>

#include <mutex>
#include <system_error>
#include <unordered_map>

#include "cli/lib.hpp"
#include "core/retrieval/edge_search.hpp"
#include "core/store/facts.hpp"
#include "core/util/atomic_file.hpp"
#include "core/util/fnv.hpp"
#include "core/util/numfmt.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::cli::commands::misc {
namespace {

namespace fs = std::filesystem;

// The slug source is cut by characters first, then the lower-cased result by bytes, since
// lower-casing can change the byte length.
constexpr size_t kSlugSourceChars = 60;
constexpr size_t kSlugMaxBytes = 50;
constexpr size_t kLinkLabelBytes = 60;
// Upper bound on the facts read by list_valid_facts for export.
constexpr int64_t kMaxFacts = 500;

// Arrow shown between a relation name and its link; any relation not listed here gets a dash.
std::string_view relation_sign(std::string_view relation) {
  if (relation == "caused") return "→";
  if (relation == "enabled") return "⇒";
  if (relation == "prevented") return "⊣";
  if (relation == "no_effect") return "·";
  return "—";
}

// Errors name the file or folder they are about, as "<path>: No space left on device".
Status make_dirs(const fs::path& dir) {
  // An empty path is accepted as is, and create_directories is never called on it.
  if (dir.empty()) return ok_status();
  // The error_code overload reports failure through ec instead of throwing.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error(ErrorCode::kIo, fmt::format("{}: {}", dir.string(), ec.message()));
  return ok_status();
}

// The file appears whole under its name or not at all; a failed write leaves the file it would
// replace as it was. A note is not synced on its own: a vault is hundreds of notes, each one sync
// costs milliseconds, and the whole vault can be written again from the store.
Status write_text(const fs::path& path, std::string_view text, bool sync) {
  util::AtomicWriteOptions options;
  options.sync = sync;
  return util::write_file_atomic(path, {text}, options);
}

// One memory node of the vault: its chunk id, its text, the file stem derived from that text, and
// the edges touching it.
struct VaultNode {
  std::string chunk_id;
  std::string text;
  std::string slug;
  // These are pointers into the caller's edge vector, which must outlive the node.
  std::vector<std::pair<const store::EdgeRow*, bool>> links;  // (edge, outgoing)
};

std::string node_note(const VaultNode& node) {
  std::string note =
      fmt::format("---\nid: \"{}\"\nslug: \"{}\"\n---\n\n## {}\n\n", node.chunk_id, node.slug,
                  node.text);
  // A node with no links gets only front matter and a heading; the Details table below needs a
  // first link.
  if (node.links.empty()) return note;
  note += "### Connections\n\n";
  for (const auto& [edge, outgoing] : node.links) {
    // An outgoing edge links to its outcome and an incoming one to its decision, so each note
    // points at the other end.
    const std::string& other = outgoing ? edge->outcome : edge->decision;
    // The link target is wiki_slug of the same text the other node's file was named from, so
    // [[slug|label]] resolves to that note.
    note += fmt::format("- **{}** {} [[{}|{}]] ({}% confidence)\n", edge->relation,
                        relation_sign(edge->relation), wiki_slug(other),
                        shorten_label(other, kLinkLabelBytes), numfmt::percent(edge->confidence));
  }
  // Details show only the first link, which is the first edge in input order that touches this
  // node.
  const store::EdgeRow& first = *node.links.front().first;
  note += "\n### Details\n\n";
  note += fmt::format(
      "| Field | Value |\n|---|---|\n| Task | {} |\n| Relation | {} |\n| Confidence | {}% |\n| "
      "Source | {} |\n",
      first.task_tag ? *first.task_tag : std::string("—"), first.relation,
      numfmt::percent(first.confidence), first.discovered_by);
  return note;
}

// Key, scope and confidence go in front matter, and the value is the heading; the key also fills
// the Category line.
std::string fact_note(const store::FactRow& fact) {
  return fmt::format(
      "---\nkey: \"{}\"\nscope: \"{}\"\nconfidence: {}\n---\n\n## {}\n\n- **Category**: {}\n- "
      "**Scope**: {}\n- **Source**: {}\n",
      fact.key, fact.scope, numfmt::fixed(fact.confidence, 2), fact.value, fact.key, fact.scope,
      fact.source);
}

}  // namespace

std::string wiki_slug(std::string_view text) {
  const std::string_view head = unicode::take_chars(text, kSlugSourceChars);
  std::string joined;
  bool in_word = false;
  // Walks code points, so a run of non-alphanumerics only clears in_word. A single '-' therefore
  // goes in before the next word, and none appears at the start or end. For example, 'Deploy
  // failed: DB down!' joins to 'Deploy-failed-DB-down'.
  for (size_t i = 0; i < head.size();) {
    const size_t start = i;
    const char32_t cp = unicode::decode_next(head, i);
    if (unicode::is_alphanumeric(cp)) {
      if (!in_word && !joined.empty()) joined += '-';
      joined.append(head.substr(start, i - start));
      in_word = true;
    } else {
      in_word = false;
    }
  }
  // Lower-cases after joining, then cuts at a character boundary at or below 50 bytes, so the stem
  // never splits a multi-byte character.
  std::string slug = unicode::to_lower(joined);
  slug.resize(unicode::floor_char_boundary(slug, kSlugMaxBytes));
  // The hash covers the whole text, not the cut head, so texts sharing their first 60 characters
  // still get different stems unless their hashes collide.
  return fmt::format("{}-{:08x}", slug, util::fnv1a64(text));
}

std::string shorten_label(std::string_view text, size_t max_bytes) {
  // Example: with max_bytes 60, a 70-byte text whose byte 60 falls inside a two-byte character
  // keeps 59 bytes plus the ellipsis.
  if (text.size() <= max_bytes) return std::string(text);
  return fmt::format("{}…", text.substr(0, unicode::floor_char_boundary(text, max_bytes)));
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // Decoding by code point lets multi-byte characters be copied whole in the default branch.
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const char32_t cp = unicode::decode_next(text, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
        } else {
          out.append(text.substr(start, i - start));
        }
    }
  }
  out += '"';
  return out;
}

Result<WikiOptions> parse_wiki_args(const Args& args) {
  WikiOptions opts;
  // The store path starts from db_path(), so --db only overrides it.
  opts.db = db_path();
  // Flags are read in pairs. A trailing flag with no value falls back to an empty path, "html" or
  // an empty db path, and any other word is refused as an unknown flag.
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--out") {
      opts.out = has_value ? fs::path(args[i + 1]) : fs::path();
    } else if (a == "--format") {
      opts.format = has_value ? args[i + 1] : std::string("html");
    } else if (a == "--db") {
      opts.db = has_value ? args[i + 1] : std::string();
    } else {
      return Error(ErrorCode::kInvalidArgument, fmt::format("unknown flag {}", debug_quoted(a)));
    }
  }
  return opts;
}

Result<size_t> write_vault(const fs::path& out, const std::vector<store::EdgeRow>& edges,
                           const std::vector<store::FactRow>& facts) {
  // The output folder and its Facts subfolder exist before any note is written.
  TW_TRY(make_dirs(out));
  TW_TRY(make_dirs(out / "Facts"));

  std::vector<VaultNode> nodes;
  std::unordered_map<std::string, size_t> index;
  // Returns the node for an id, creating it on first sight with the text given then; a later edge
  // with the same id keeps the first text.
  auto node_of = [&](const std::string& id, const std::string& text) -> VaultNode& {
    auto [it, added] = index.emplace(id, nodes.size());
    if (added) nodes.push_back(VaultNode{id, text, wiki_slug(text), {}});
    return nodes[it->second];
  };
  // The first pass creates every node so the index is complete; the second pass attaches each edge
  // to both of its ends.
  for (const store::EdgeRow& e : edges) {
    node_of(e.from_id, e.decision);
    node_of(e.to_id, e.outcome);
  }
  for (const store::EdgeRow& e : edges) {
    // An edge whose two ends share an id is attached twice to that node, once outgoing and once
    // incoming.
    nodes[index.at(e.from_id)].links.emplace_back(&e, true);
    nodes[index.at(e.to_id)].links.emplace_back(&e, false);
  }

  for (const VaultNode& node : nodes) {
    TW_TRY(write_text(out / (node.slug + ".md"), node_note(node), false));
  }
  for (const store::FactRow& fact : facts) {
    TW_TRY(write_text(out / "Facts" / (wiki_slug(fact.value) + ".md"), fact_note(fact), false));
  }
  const std::string readme = fmt::format(
      "# Tarnwick Vault\n\n{} causal edges across {} unique nodes.\n{} facts recorded.\n\n"
      "Open this folder in [Obsidian](https://obsidian.md) to see the graph.\n"
      "Edge type legend: → caused, ⇒ enabled, ⊣ prevented\n",
      edges.size(), nodes.size(), facts.size());
  // README counts come from the input sizes and the deduplicated node count.
  TW_TRY(write_text(out / "README.md", readme, false));
  // Only node notes are counted; the caller reports facts separately.
  return nodes.size();
}

CommandResult wiki(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  TW_ASSIGN_OR_RETURN(WikiOptions opts, parse_wiki_args(args));
  TW_ASSIGN_OR_RETURN(store::CausalStore db, open_store(opts.db));
  // Both filters are empty, so every edge the search returns is exported.
  TW_ASSIGN_OR_RETURN(std::vector<store::EdgeRow> edges,
                      retrieval::keyword_edge_search(db, std::nullopt, std::nullopt));
  {
    // Exporting is not recall: the edges read here do not count as accessed.
    std::lock_guard lock(db.access_buffer->mu);
    db.access_buffer->ids.clear();
  }
  // Reads at most kMaxFacts valid facts, with no scope filter.
  TW_ASSIGN_OR_RETURN(std::vector<store::FactRow> facts,
                      store::list_valid_facts(db, std::nullopt, kMaxFacts));

  out << fmt::format("Exporting {} edges + {} facts as {} to {}\n", edges.size(), facts.size(),
                     opts.format, opts.out.string());
  // Flushed so the plan line is visible before a possibly long write.
  out.flush();
  // The format is checked only after the store is read and the line printed; an unknown format is
  // refused there, before anything is written.
  if (opts.format == "obsidian") {
    TW_ASSIGN_OR_RETURN(size_t notes, write_vault(opts.out, edges, facts));
    out << fmt::format("  {} notes + {} facts written\n", notes, facts.size());
  } else if (opts.format == "html") {
    TW_TRY(make_dirs(opts.out));
    const fs::path page = opts.out / "graph.html";
    // The single page is synced, unlike the vault notes.
    TW_TRY(write_text(page, render_graph_page(edges, facts), true));
    out << fmt::format("  HTML graph: {}\n", page.string());
  } else {
    return Error(ErrorCode::kInvalidArgument,
                 fmt::format("unknown format {}; expected obsidian|html",
                             debug_quoted(opts.format)));
  }
  out << fmt::format("Done. Output: {}\n", opts.out.string());
  out.flush();
  return 0;
}

}  // namespace tarnwick::cli::commands::misc
