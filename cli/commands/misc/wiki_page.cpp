// The wiki's HTML page: the graph data as JSON arrays and the page around them.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "cli/commands/misc/vis_network.hpp"
#include "cli/commands/misc/wiki.hpp"
#include "core/util/numfmt.hpp"

namespace tarnwick::cli::commands::misc {
namespace {

// Graph node labels are cut shorter than vault link labels; the full text stays in the title.
constexpr size_t kNodeLabelBytes = 30;
constexpr size_t kFactLabelBytes = 25;

// Edge colours match the legend in kBody, and an unknown relation uses the fact orange.
std::string_view relation_colour(std::string_view relation) {
  if (relation == "caused") return "#e74c3c";
  if (relation == "enabled") return "#2ecc71";
  if (relation == "prevented") return "#3498db";
  if (relation == "no_effect") return "#95a5a6";
  return "#f39c12";
}

// No stored text may close the script element that holds the data.
std::string escape_less_than(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

// render_graph_page joins these pieces in order. kHead ends inside an open script element that
// receives the vendored library, and kStyle closes it and opens the stats div. kBody closes that
// div and opens the nodes array, kBetweenArrays separates nodes from edges, and kTail closes the
// edge array and builds the network.
constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Tarnwick Graph</title>
<script>
)";

constexpr std::string_view kStyle = R"(
</script>
<style>
  body { margin: 0; padding: 0; font-family: -apple-system, sans-serif; }
  #network { width: 100%; height: 100vh; }
  #sidebar { position: fixed; top: 0; right: 0; width: 350px; height: 100%; background: #fff;
             border-left: 1px solid #ddd; box-shadow: -2px 0 8px rgba(0, 0, 0, 0.1);
             overflow-y: auto; padding: 16px; box-sizing: border-box; display: none; z-index: 20; }
  #legend { position: fixed; bottom: 20px; left: 20px; background: rgba(255, 255, 255, 0.9);
            border-radius: 6px; padding: 8px 12px; font-size: 13px; z-index: 10; }
  #legend .item { display: flex; align-items: center; margin: 2px 0; }
  #legend .bar { display: inline-block; width: 24px; height: 0; border-top: 3px solid; margin-right: 6px; }
  #legend .bar.dashed { border-top-style: dashed; }
  #legend .square { display: inline-block; width: 10px; height: 10px; margin: 0 13px 0 1px; }
  #stats { position: fixed; top: 20px; left: 20px; font-size: 13px; color: #666; z-index: 10; }
</style>
</head>
<body>
<div id="stats">)";

constexpr std::string_view kBody = R"(</div>
<div id="legend">
  <div class="item"><span class="bar" style="border-top-color: #e74c3c"></span>caused</div>
  <div class="item"><span class="bar" style="border-top-color: #2ecc71"></span>enabled</div>
  <div class="item"><span class="bar dashed" style="border-top-color: #3498db"></span>prevented</div>
  <div class="item"><span class="bar" style="border-top-color: #95a5a6"></span>no_effect</div>
  <div class="item"><span class="square" style="background: #f39c12"></span>fact</div>
</div>
<div id="network"></div>
<div id="sidebar"><h3 id="sidebar-title"></h3><div id="sidebar-content"></div></div>
<script>
const nodes = new vis.DataSet([)";

constexpr std::string_view kBetweenArrays = R"(]);
const edges = new vis.DataSet([)";

// The layout is stabilised at load. Clicking a node shows its title (or its label) in the sidebar,
// and clicking empty space hides the sidebar.
constexpr std::string_view kTail = R"(]);
const network = new vis.Network(document.getElementById("network"), { nodes, edges }, {
  nodes: { shape: "dot", size: 6, font: { size: 0 } },
  edges: { font: { size: 0 }, arrows: { to: { enabled: true, scaleFactor: 0.3 } },
           smooth: false, width: 0.5 },
  physics: {
    stabilization: { iterations: 150, updateInterval: 50, fit: true },
    barnesHut: { gravitationalConstant: -8000, springLength: 80, springConstant: 0.01,
                 avoidOverlap: 0.5 },
  },
  interaction: { hover: true, tooltipDelay: 200, zoomView: true, dragView: true },
});
const sidebar = document.getElementById("sidebar");
network.on("click", (params) => {
  if (params.nodes.length > 0) {
    const node = nodes.get(params.nodes[0]);
    // Stored texts are shown as text, never parsed as markup.
    document.getElementById("sidebar-title").textContent = node.title || node.label;
    document.getElementById("sidebar-content").textContent = "";
    sidebar.style.display = "block";
  } else {
    sidebar.style.display = "none";
  }
});
</script>
</body>
</html>
)";

}  // namespace

std::string json_text(std::string_view text) {
  try {
    // nlohmann's dump throws on a string that is not valid UTF-8, and that exception is caught
    // below.
    return nlohmann::json(std::string(text)).dump();
  } catch (const nlohmann::json::exception&) {
    return "\"\"";
  }
}

// The label is the text cut to 30 bytes and the title is the full text; both are JSON-quoted.
std::string graph_node(size_t index, std::string_view text) {
  return fmt::format("{{\"id\":{},\"label\":{},\"title\":{}}}", index,
                     json_text(shorten_label(text, kNodeLabelBytes)), json_text(text));
}

std::string render_graph_page(const std::vector<store::EdgeRow>& edges,
                              const std::vector<store::FactRow>& facts) {
  // Keys are views of the edges' id strings, so the edges vector must stay unchanged until the
  // function returns.
  std::unordered_map<std::string_view, size_t> index;
  std::string node_records;
  auto node_of = [&](const std::string& id, const std::string& text) {
    // index.size() is read before the insertion, so new ids are numbered 0, 1, 2… in first-seen
    // order.
    auto [it, added] = index.emplace(id, index.size());
    if (added) {
      if (!node_records.empty()) node_records += ',';
      node_records += graph_node(it->second, text);
    }
    return it->second;
  };
  std::string edge_records;
  // Example: edges A→B then B→C give A 0, B 1 and C 2, and each edge record refers to those
  // numbers.
  for (const store::EdgeRow& e : edges) {
    const size_t from = node_of(e.from_id, e.decision);
    const size_t to = node_of(e.to_id, e.outcome);
    if (!edge_records.empty()) edge_records += ',';
    edge_records += fmt::format(
        "{{\"from\":{},\"to\":{},\"color\":{{\"color\":\"{}\"}},\"label\":{},\"dashes\":{},"
        "\"title\":{}}}",
        from, to, relation_colour(e.relation), json_text(e.relation),
        e.relation == "prevented" ? "true" : "false",
        json_text(fmt::format("{} ({}%)", e.relation, numfmt::percent(e.confidence))));
  }
  // Facts are numbered after all edge nodes; with 3 edge nodes, facts get ids 3, 4 and so on, so
  // ids never clash.
  const size_t node_count = index.size();
  std::string fact_records;
  // Facts have no edges, so they appear as isolated boxes.
  for (size_t k = 0; k < facts.size(); ++k) {
    if (k) fact_records += ',';
    fact_records += fmt::format(
        "{{\"id\":{},\"label\":{},\"title\":{},\"shape\":\"box\",\"color\":{{\"background\":"
        "\"#fef9e7\",\"border\":\"#f39c12\"}}}}",
        node_count + k, json_text(shorten_label(facts[k].value, kFactLabelBytes)),
        json_text(fmt::format("FACT: {}", facts[k].value)));
  }
  std::string node_array = node_records;
  // A comma goes in only when both lists are non-empty, so the array never holds a stray comma.
  if (!node_array.empty() && !fact_records.empty()) node_array += ',';
  node_array += fact_records;

  const std::string_view script = vis_network_js();
  std::string page;
  // Reserves room for the script and data plus 8192 bytes for the fixed pieces and the stats line.
  page.reserve(script.size() + node_array.size() + edge_records.size() + 8192);
  page += kHead;
  page += script;
  page += kStyle;
  // The node count covers edge nodes only; facts are counted separately.
  page += fmt::format("{} edges · {} nodes · {} facts", edges.size(), node_count, facts.size());
  page += kBody;
  // Only the data arrays are escaped; the vendored script is inserted as is.
  page += escape_less_than(node_array);
  page += kBetweenArrays;
  page += escape_less_than(edge_records);
  page += kTail;
  return page;
}

}  // namespace tarnwick::cli::commands::misc
