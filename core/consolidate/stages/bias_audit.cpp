/*
 * Runs the store's polarity-skew, low-variance and confidence-drift detectors into the report.
 * Unless this is a dry run, it then writes a bias_flag on each edge behind a skewed tag or a
 * low-variance repetition. FlagWriter queues these updates in a WriteBatch with automatic flushing
 * turned off. It commits after every kRowsPerTransaction attempts and once more at finish(),
 * counting only the writes whose batch committed.
 */
#include "core/consolidate/stages/bias_audit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>

#include "core/extractor/take_chars.hpp"
#include "core/store/audit.hpp"
#include "core/store/write_batch.hpp"

namespace tarnwick::consolidate::stages {
namespace {

// The flag writes in short transactions. A write that fails is not counted; when a whole batch
// fails to commit, none of its writes is.
class FlagWriter {
 public:
  explicit FlagWriter(const store::CausalStore& store) : batch_(store, kNoAutoFlush) {}

  // The commit point is counted by attempts, failed ones included, so a commit follows every
  // kRowsPerTransaction calls whatever their results. pending_ counts only the statements that
  // succeeded since the last commit.
  void set(int64_t id, const std::string& flag) {
    auto done = batch_.run("UPDATE causal_edges SET bias_flag = ?1 WHERE id = ?2",
                           [&](store::Statement& st) { st.bind(1, flag).bind(2, id); });
    pending_ += done.ok();
    if (++attempted_ % store::WriteBatch::kRowsPerTransaction == 0) commit();
  }

  uint64_t finish() {
    commit();
    return written_;
  }

 private:
  // The largest size_t, so the batch never flushes by itself and every flush goes through
  // commit(); this keeps pending_ matched to what each flush covers.
  static constexpr size_t kNoAutoFlush = std::numeric_limits<size_t>::max();

  // When a flush fails, pending_ is dropped without being added, so none of that batch's rows
  // counts as written.
  void commit() {
    if (batch_.flush().ok()) written_ += pending_;
    pending_ = 0;
  }

  store::WriteBatch batch_;
  uint64_t attempted_ = 0;
  uint64_t pending_ = 0;
  uint64_t written_ = 0;
};

}  // namespace

Result<uint64_t> audit_bias(const store::CausalStore& store, const ConsolidationSettings& settings,
                            bool dry_run, ConsolidationReport& report) {
  TW_ASSIGN_OR_RETURN(report.polarity_skews,
                      store::polarity_skew_by_task(store, settings.skew_min_edges,
                                                   settings.skew_min_share));
  TW_ASSIGN_OR_RETURN(report.low_variance,
                      store::low_variance_decisions(store, settings.low_variance_min_repeats));
  // Clamps the unsigned window to the int64 maximum so the cast cannot turn negative.
  const auto window = static_cast<int64_t>(std::min<uint64_t>(
      settings.drift_recent_edges, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
  TW_ASSIGN_OR_RETURN(report.confidence_drift,
                      store::confidence_drift(store, window, settings.drift_min_delta));
  uint64_t flagged = 0;
  if (!dry_run) {
    FlagWriter writer(store);
    // An edge that belongs to several skews or repetitions is updated once per group: the last
    // flag written stays, and every successful write is counted.
    for (const auto& skew : report.polarity_skews) {
      const std::string flag = fmt::format("polarity_skew:{}", skew.task_tag);
      for (int64_t id : skew.edge_ids) writer.set(id, flag);
    }
    for (const auto& repeat : report.low_variance) {
      const std::string flag =
          fmt::format("low_variance:{}", extractor::take_chars(repeat.decision_text, 40));
      for (int64_t id : repeat.edge_ids) writer.set(id, flag);
    }
    // Commits the rows left since the last full batch.
    flagged = writer.finish();
  }
  report.bias_flagged = flagged;
  return flagged;
}

}  // namespace tarnwick::consolidate::stages
