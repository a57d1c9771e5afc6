/*
 * Table-driven test of infer_outcome_polarity over English and Chinese outcome texts. The cases
 * pin down how it decides: empty text is neutral; a fix word outweighs an earlier failure word;
 * "ok" counts only as a whole word; "passed" and "Successfully" count but "passing" and
 * "Unsuccessful" do not; and mixed-script text stays neutral.
 */
#include "core/store/polarity.hpp"

#include <gtest/gtest.h>

namespace tarnwick::store {
namespace {

TEST(InferOutcomePolarity, KeywordCases) {
  struct Case {
    const char* text;
    Polarity want;
  };
  const Case cases[] = {
      {"", Polarity::kNeutral},
      {"Build failed, then fixed", Polarity::kPositive},
      {"Tests passed with 2 errors", Polarity::kPositive},
      {"Error rate dropped", Polarity::kNegative},
      {"Unsuccessful deployment", Polarity::kNeutral},
      {"OK", Polarity::kPositive},
      {"ok.", Polarity::kPositive},
      {"(ok)", Polarity::kPositive},
      {"okay", Polarity::kNeutral},
      {"passing builds", Polarity::kNeutral},
      {"Successfully migrated", Polarity::kPositive},
      {"修复了死锁", Polarity::kPositive},
      {"出现死锁", Polarity::kNegative},
      {"部署完成", Polarity::kNeutral},
      {"测试通过", Polarity::kPositive},
      {"Timeouts resolved", Polarity::kPositive},
      {"timeout", Polarity::kNegative},
      {"测试passed", Polarity::kNeutral},
      {"KERNEL PANIC", Polarity::kNegative},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing through polarity_text makes a failure print readable names rather than enum
    // values.
    EXPECT_EQ(polarity_text(infer_outcome_polarity(c.text)), polarity_text(c.want));
  }
}

}  // namespace
}  // namespace tarnwick::store
