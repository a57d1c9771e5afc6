/*
 * Turns a DriftReport into either a sectioned text report or a JSON document. The text form walks
 * the four report sections in order, giving an empty section one check line and each finding its
 * own warning line, then lists section errors and passes the whole string through
 * terminal_text::visible. The JSON form builds an ordered_json object, writes absent or non-finite
 * numbers as null, and dumps it with invalid UTF-8 replaced rather than thrown on.
 */
#include "cli/commands/drift/render.hpp"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/extractor/take_chars.hpp"
#include "core/util/numfmt.hpp"
#include "core/util/terminal_text.hpp"

namespace tarnwick::cli::commands::drift {
namespace {

using tarnwick::drift::DriftReport;
using nlohmann::ordered_json;

// Stored decision and outcome texts are cut to 60 characters so each propagation line stays
// bounded.
std::string cut60(const std::string& text) { return extractor::take_chars(text, 60); }

// Renders one trend bucket as edges, positive share and mean confidence. For example, 12 edges
// with pos_ratio 0.75 and avg_confidence 0.8 give `12e/75%+/c0.80`. A bucket without pos_ratio
// shows a dash in place of the share.
std::string bucket_cell(const tarnwick::drift::TrendBucket& b) {
  const std::string share = b.pos_ratio ? numfmt::fixed(*b.pos_ratio * 100.0, 0) + "%+" : "—";
  return fmt::format("{}e/{}/c{}", b.edges, share, numfmt::fixed(b.avg_confidence, 2));
}

// A float member: non-finite values are written as null.
ordered_json number(double v) {
  // JSON has no literal for NaN or infinity, so such values become null before they reach the
  // dump.
  if (!std::isfinite(v)) return nullptr;
  return v;
}

}  // namespace

std::string render_text(const DriftReport& r) {
  std::string out = fmt::format(
      "=== Drift Report (hardening §3.3) ===\nwindow: last {} day(s); edges: {} total / {} "
      "valid\n",
      r.window_days, r.edges_total, r.edges_valid);

  out += "\n① Bias audit snapshot (read-only, no flags stamped):\n";
  // A missing bias section could not be computed, and the printed hint points to the section
  // errors listed at the end.
  if (!r.bias) {
    out += "  (unavailable — see section errors)\n";
  } else if (r.bias->polarity_skew.empty() && r.bias->low_variance.empty() &&
             !r.bias->confidence_drift) {
    // The section is this single check line only when all three bias findings are empty; otherwise
    // each finding gets its own warning line.
    out += "  ✅ no suspicious patterns detected\n";
  } else {
    for (const auto& s : r.bias->polarity_skew) {
      out += fmt::format("  ⚠️ polarity skew [{}]: {}% {} over {} polarized edge(s)\n",
                         s.task_tag, numfmt::fixed(s.dominant_ratio * 100.0, 0),
                         s.dominant_positive ? "positive" : "negative", s.polarized);
    }
    for (const auto& lv : r.bias->low_variance) {
      out += fmt::format("  ⚠️ low variance: \"{}\" repeated {}× with unchanging outcome\n",
                         lv.decision_text, lv.repetitions);
    }
    if (r.bias->confidence_drift) {
      out += fmt::format("  ⚠️ confidence drift: {}\n", *r.bias->confidence_drift);
    }
  }

  out += "\n② Trend drift (week-over-week per task_tag):\n";
  if (r.trend_alerts.empty()) {
    out += "  ✅ no week-over-week shift beyond threshold\n";
  } else {
    for (const auto& a : r.trend_alerts) {
      out += fmt::format("  ⚠️ [{}] {}: {} (magnitude {})\n", a.task_tag, a.kind, a.detail,
                         numfmt::signed_fixed(a.magnitude, 2));
    }
  }
  // Every tag's bucket series is printed whether or not it raised an alert, with its buckets
  // joined by arrows in report order.
  for (const auto& series : r.trends) {
    std::string cells;
    for (size_t i = 0; i < series.buckets.size(); ++i) {
      if (i) cells += " → ";
      cells += bucket_cell(series.buckets[i]);
    }
    out += fmt::format("  [{}] {}\n", series.task_tag, cells);
  }

  out += "\n③ Error propagation (invalidated memory → still-valid influenced decisions):\n";
  if (r.propagation.empty()) {
    out += "  ✅ no invalidated edge has live followers\n";
  } else {
    for (const auto& item : r.propagation) {
      out += fmt::format(
          "  ⚠️ #{} \"{}\" → \"{}\" invalidated, yet {} valid follower(s) cite it:\n",
          item.edge_id, cut60(item.decision_text), cut60(item.outcome_text),
                         item.followers.size());
      // At most five followers are listed per invalidated edge, while the header counts all of
      // them; the JSON form keeps the full list.
      for (size_t i = 0; i < item.followers.size() && i < 5; ++i) {
        const auto& f = item.followers[i];
        out += fmt::format("     #{} \"{}\" → \"{}\" — consider reviewing\n", f.id,
                           cut60(f.decision_text), cut60(f.outcome_text));
      }
    }
  }

  out += "\n④ Self-reinforcement signals:\n";
  if (r.self_reinforcement.empty()) {
    out += "  ✅ no self-reinforcement signal\n";
  } else {
    for (const auto& s : r.self_reinforcement) {
      out += fmt::format("  ⚠️ [{}] {}\n", s.kind, s.detail);
    }
  }

  // This heading appears only when some section failed.
  if (!r.section_errors.empty()) {
    out += "\nsection errors (best-effort):\n";
    for (const auto& e : r.section_errors) out += fmt::format("  ❗ {}\n", e);
  }
  // Tags and texts come from the store; the report's own words hold no control character.
  return terminal_text::visible(out);
}

std::string render_json(const DriftReport& r) {
  // ordered_json keeps keys in insertion order, so the member order of the output follows the
  // order of the assignments below.
  ordered_json doc = ordered_json::object();
  doc["generated_at"] = r.generated_at;
  doc["window_days"] = r.window_days;
  doc["edges_total"] = r.edges_total;
  doc["edges_valid"] = r.edges_valid;
  // A missing bias section is written as null, matching the unavailable line of the text form.
  if (!r.bias) {
    doc["bias"] = nullptr;
  } else {
    ordered_json bias = ordered_json::object();
    bias["polarity_skew"] = ordered_json::array();
    for (const auto& s : r.bias->polarity_skew) {
      ordered_json o = ordered_json::object();
      o["task_tag"] = s.task_tag;
      o["polarized"] = s.polarized;
      o["dominant_ratio"] = number(s.dominant_ratio);
      o["dominant_positive"] = s.dominant_positive;
      bias["polarity_skew"].push_back(std::move(o));
    }
    bias["low_variance"] = ordered_json::array();
    for (const auto& lv : r.bias->low_variance) {
      ordered_json o = ordered_json::object();
      o["decision_text"] = lv.decision_text;
      o["repetitions"] = lv.repetitions;
      o["polarity"] = lv.polarity;
      bias["low_variance"].push_back(std::move(o));
    }
    // confidence_drift is always present in the bias object, either as its text or as null.
    if (r.bias->confidence_drift) {
      bias["confidence_drift"] = *r.bias->confidence_drift;
    } else {
      bias["confidence_drift"] = nullptr;
    }
    doc["bias"] = std::move(bias);
  }
  doc["trends"] = ordered_json::array();
  for (const auto& series : r.trends) {
    ordered_json o = ordered_json::object();
    o["task_tag"] = series.task_tag;
    o["buckets"] = ordered_json::array();
    for (const auto& b : series.buckets) {
      ordered_json bo = ordered_json::object();
      bo["from"] = b.from;
      bo["edges"] = b.edges;
      // pos_ratio is null both when the bucket has none and when its value is not finite.
      bo["pos_ratio"] = b.pos_ratio ? number(*b.pos_ratio) : ordered_json(nullptr);
      bo["avg_confidence"] = number(b.avg_confidence);
      o["buckets"].push_back(std::move(bo));
    }
    doc["trends"].push_back(std::move(o));
  }
  doc["trend_alerts"] = ordered_json::array();
  for (const auto& a : r.trend_alerts) {
    ordered_json o = ordered_json::object();
    o["task_tag"] = a.task_tag;
    o["kind"] = a.kind;
    o["detail"] = a.detail;
    o["magnitude"] = number(a.magnitude);
    doc["trend_alerts"].push_back(std::move(o));
  }
  doc["propagation"] = ordered_json::array();
  for (const auto& item : r.propagation) {
    ordered_json o = ordered_json::object();
    o["edge_id"] = item.edge_id;
    o["decision_text"] = item.decision_text;
    o["outcome_text"] = item.outcome_text;
    o["invalidated_at"] = item.invalidated_at;
    o["followers"] = ordered_json::array();
    for (const auto& f : item.followers) {
      // Each follower becomes a three-element array of id, decision text and outcome text, not an
      // object.
      o["followers"].push_back(ordered_json::array({f.id, f.decision_text, f.outcome_text}));
    }
    doc["propagation"].push_back(std::move(o));
  }
  doc["self_reinforcement"] = ordered_json::array();
  for (const auto& s : r.self_reinforcement) {
    ordered_json o = ordered_json::object();
    o["kind"] = s.kind;
    o["detail"] = s.detail;
    doc["self_reinforcement"].push_back(std::move(o));
  }
  doc["section_errors"] = r.section_errors;
  // Uses a two-space indent and no ASCII escaping. The replace handler substitutes invalid UTF-8
  // in stored texts with the replacement character instead of throwing during the dump.
  return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace tarnwick::cli::commands::drift
