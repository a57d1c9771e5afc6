// Recurrence-triggered distillation of logged sessions: the reference vectors of a run and the
// step that distils a session together with an earlier one on the same topic. A run's
// RecurrenceReferences belongs to that run's thread; the step itself holds no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/extractor/raw_item.hpp"
#include "core/llm/client.hpp"
#include "core/store/pool.hpp"
#include "core/util/result.hpp"

namespace tarnwick::distill {

inline constexpr float kDefaultRecurrenceThreshold = 0.6f;
// Reference sessions a test compares with: those with the lowest session numbers.
inline constexpr size_t kMaxReferences = 10000;

// Cosine of two vectors accumulated in double precision, rounded to float; 0 for unequal
// lengths or a zero vector.
float session_similarity(std::span<const float> a, std::span<const float> b);

// Every logged session with a turn-0 embedding (distilled or pending), the kMaxReferences + 1
// lowest session numbers, so that a test leaving out its own session still sees kMaxReferences.
// Read once per run; sessions the run logs afterwards are added with add().
class RecurrenceReferences {
 public:
  struct Match {
    int64_t session_id = 0;
    float similarity = 0;
  };

  [[nodiscard]] static Result<RecurrenceReferences> load(const store::CausalStore& store);

  // Notes a session logged after load(); a session already known keeps its stored vector.
  void add(int64_t session_id, std::vector<float> embedding);

  // Walks the references in ascending session number, leaving out `self`: the last one with the
  // highest similarity of at least `threshold` (a NaN threshold or similarity never qualifies).
  std::optional<Match> best_match(int64_t self, std::span<const float> vector,
                                  float threshold) const;

  size_t size() const { return refs_.size(); }

 private:
  struct Ref {
    std::vector<float> vector;
    double norm2 = 0;
    bool usable = true;  // false for a blob whose length is not a multiple of 4
  };
  static Ref make_ref(std::vector<float> vector);
  void trim();

  std::map<int64_t, Ref> refs_;
};

struct RecurrenceRequest {
  store::CausalStore store;
  llm::LlmConfig llm;
  std::string date;  // handed to the memory extractor
  int64_t session_id = 0;
  std::optional<std::vector<float>> embedding;
  float threshold = kDefaultRecurrenceThreshold;
  // The run's references; null: they are read from the store for this one test.
  RecurrenceReferences* references = nullptr;
};

struct RecurrenceOutcome {
  std::optional<int64_t> matched_session;
  std::vector<extractor::RawItem> items;  // extracted and stored; empty when not distilled
  std::optional<float> similarity;
  int64_t session_id = 0;
  bool recurred = false;
};

// Without an embedding the session is distilled at once. With one it is distilled together with
// its best reference (that session's transcript first) and both are marked distilled; with no
// reference at the threshold it stays pending. The first failing query, extraction, recording
// or marking is returned; what was stored before it stays.
[[nodiscard]] Result<RecurrenceOutcome> distill_if_recurring(const RecurrenceRequest& request);

}  // namespace tarnwick::distill
