#include "cli/commands/drift/render.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "cli/commands/drift/sleep_report.hpp"
#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::cli::commands::drift {
namespace {

using namespace tarnwick::drift;

DriftReport full_report() {
  DriftReport r;
  r.generated_at = 1700000000;
  r.window_days = 28;
  r.edges_total = 12;
  r.edges_valid = 10;
  BiasSnapshot bias;
  bias.polarity_skew.push_back({"ci", 10, 0.9, false});
  bias.low_variance.push_back({"retry \"flaky\" test", 3, false});
  bias.confidence_drift = "recent 20 mean confidence 0.50 vs historical 0.70 (delta -0.20)";
  r.bias = bias;
  r.trends.push_back({"ci", {{100, 0, std::nullopt, 0.0}, {700, 3, 0.5, 0.8}}});
  r.trend_alerts.push_back({"ci", "volume_spike", "new-edge rate 5 → 10 per week", 2.0});
  r.trend_alerts.push_back({"ci", "polarity_shift", "positive share 80% → 60% week-over-week", -0.2});
  PropagationItem item{7, std::string(100, 'd'), "bad", 555, {}};
  for (int k = 0; k < 8; ++k) {
    item.followers.push_back({10 + k, "d" + std::to_string(k), "o" + std::to_string(k)});
  }
  r.propagation.push_back(item);
  r.self_reinforcement.push_back(
      {"user_feedback_share", "[ci] 3/5 edges self-confirmed (user_feedback 60%)"});
  r.section_errors.push_back("trends: boom");
  return r;
}

TEST(DriftRender, TextSections) {
  std::string expected =
      "=== Drift Report (hardening §3.3) ===\n"
      "window: last 28 day(s); edges: 12 total / 10 valid\n"
      "\n① Bias audit snapshot (read-only, no flags stamped):\n"
      "  ⚠️ polarity skew [ci]: 90% negative over 10 polarized edge(s)\n"
      "  ⚠️ low variance: \"retry \"flaky\" test\" repeated 3× with unchanging outcome\n"
      "  ⚠️ confidence drift: recent 20 mean confidence 0.50 vs historical 0.70 (delta -0.20)\n"
      "\n② Trend drift (week-over-week per task_tag):\n"
      "  ⚠️ [ci] volume_spike: new-edge rate 5 → 10 per week (magnitude +2.00)\n"
      "  ⚠️ [ci] polarity_shift: positive share 80% → 60% week-over-week (magnitude -0.20)\n"
      "  [ci] 0e/—/c0.00 → 3e/50%+/c0.80\n"
      "\n③ Error propagation (invalidated memory → still-valid influenced decisions):\n"
      "  ⚠️ #7 \"" + std::string(60, 'd') +
      "\" → \"bad\" invalidated, yet 8 valid follower(s) cite it:\n";
  for (int k = 0; k < 5; ++k) {
    expected += "     #" + std::to_string(10 + k) + " \"d" + std::to_string(k) + "\" → \"o" +
                std::to_string(k) + "\" — consider reviewing\n";
  }
  expected +=
      "\n④ Self-reinforcement signals:\n"
      "  ⚠️ [user_feedback_share] [ci] 3/5 edges self-confirmed (user_feedback 60%)\n"
      "\nsection errors (best-effort):\n"
      "  ❗ trends: boom\n";
  EXPECT_EQ(render_text(full_report()), expected);

  DriftReport empty;
  empty.window_days = 28;
  empty.bias = BiasSnapshot{};
  EXPECT_EQ(render_text(empty),
            "=== Drift Report (hardening §3.3) ===\n"
            "window: last 28 day(s); edges: 0 total / 0 valid\n"
            "\n① Bias audit snapshot (read-only, no flags stamped):\n"
            "  ✅ no suspicious patterns detected\n"
            "\n② Trend drift (week-over-week per task_tag):\n"
            "  ✅ no week-over-week shift beyond threshold\n"
            "\n③ Error propagation (invalidated memory → still-valid influenced decisions):\n"
            "  ✅ no invalidated edge has live followers\n"
            "\n④ Self-reinforcement signals:\n"
            "  ✅ no self-reinforcement signal\n");
  empty.bias.reset();
  EXPECT_NE(render_text(empty).find("  (unavailable — see section errors)\n"), std::string::npos);
}

TEST(DriftRender, JsonMembersInOrderWithEscapes) {
  DriftReport r;
  r.generated_at = -5;
  r.window_days = 14;
  r.edges_total = 3;
  r.edges_valid = 2;
  BiasSnapshot bias;
  bias.polarity_skew.push_back({"t", 5, std::numeric_limits<double>::quiet_NaN(), true});
  bias.low_variance.push_back({"say \"hi\"\tnow\x01", 4, true});
  r.bias = bias;
  r.trends.push_back({"t", {{10, 0, std::nullopt, 0.0}}});
  r.trend_alerts.push_back({"t", "confidence_shift", "mean", 0.15000000000000002});
  r.propagation.push_back({9, "d", "o", 77, {{11, "a", "b"}, {12, "c", "é"}}});
  EXPECT_EQ(render_json(r), R"({
  "generated_at": -5,
  "window_days": 14,
  "edges_total": 3,
  "edges_valid": 2,
  "bias": {
    "polarity_skew": [
      {
        "task_tag": "t",
        "polarized": 5,
        "dominant_ratio": null,
        "dominant_positive": true
      }
    ],
    "low_variance": [
      {
        "decision_text": "say \"hi\"\tnow\u0001",
        "repetitions": 4,
        "polarity": true
      }
    ],
    "confidence_drift": null
  },
  "trends": [
    {
      "task_tag": "t",
      "buckets": [
        {
          "from": 10,
          "edges": 0,
          "pos_ratio": null,
          "avg_confidence": 0.0
        }
      ]
    }
  ],
  "trend_alerts": [
    {
      "task_tag": "t",
      "kind": "confidence_shift",
      "detail": "mean",
      "magnitude": 0.15000000000000002
    }
  ],
  "propagation": [
    {
      "edge_id": 9,
      "decision_text": "d",
      "outcome_text": "o",
      "invalidated_at": 77,
      "followers": [
        [
          11,
          "a",
          "b"
        ],
        [
          12,
          "c",
          "é"
        ]
      ]
    }
  ],
  "self_reinforcement": [],
  "section_errors": []
})");
  r.bias.reset();
  EXPECT_NE(render_json(r).find("\"bias\": null,"), std::string::npos);
}

TEST(SleepReport, SectionsAndTail) {
  store::testing::TempDir dir;
  consolidate::stages::ConsolidationReport r;
  r.dry_run = true;
  r.diversity = 0.5;
  for (int k = 0; k < 20; ++k) {
    r.reactivated.push_back({std::string(70, 'q'), {"base confidence 0.60", "x"}, k, 1.125});
  }
  r.gc_deferred = 0;
  store::TaskPolaritySkew skew;
  skew.task_tag = "ci";
  skew.polarized = 10;
  skew.dominant_ratio = 0.9;
  r.polarity_skews.push_back(skew);
  store::LowVarianceDecision lv;
  lv.decision_text = "short";
  lv.repetitions = 3;
  lv.polarity = store::Polarity::kNegative;
  r.low_variance.push_back(lv);
  r.confidence_drift = store::ConfidenceDrift{20, 0.5, 0.7, 0.5 - 0.7};
  std::ostringstream out;
  const std::string db = dir.file("s.db");
  print_sleep_report(r, db, std::nullopt, out);
  const std::string text = out.str();
  EXPECT_EQ(text.rfind("=== Sleep Consolidation Report (DRY RUN) ===\nDB: " + db +
                           " (recent diversity 0.50)\n\n① Reactivation (replay priority, top 10):\n"
                           "  1. [edge 0] score 1.12 — " + std::string(60, 'q') +
                           "\n     (base confidence 0.60, x)\n",
                       0),
            0u);
  EXPECT_NE(text.find("  10. [edge 9]"), std::string::npos);
  EXPECT_EQ(text.find("  11. "), std::string::npos);
  EXPECT_EQ(text.find("GC deferred"), std::string::npos);
  EXPECT_NE(text.find("  ⚠️ polarity skew [ci]: 9/10 outcomes negative (90%) — tag may be "
                      "one-sided\n"),
            std::string::npos);
  EXPECT_NE(text.find("  ⚠️ zero-variance repeat: \"short…\" ×3 (always failure) — "
                      "self-reinforcement suspect\n"),
            std::string::npos);
  EXPECT_NE(text.find("recent 20 edges mean 0.50 vs historical 0.70 (Δ -0.20)\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n(dry run — no changes were written)\n\n⑥ Drift tail (§3.3, read-only; "
                      "full report: `tarnwick drift`):\n② Trend drift (week-over-week per "
                      "task_tag):\n"),
            std::string::npos);
  EXPECT_EQ(text.find("① Bias audit snapshot"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');

  // A store that cannot be opened ends the report before the tail.
  std::ostringstream cut;
  print_sleep_report(r, dir.file("missing/x.db"), std::nullopt, cut);
  EXPECT_EQ(cut.str().find("⑥"), std::string::npos);
  EXPECT_NE(cut.str().find("(dry run — no changes were written)\n"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::cli::commands::drift
