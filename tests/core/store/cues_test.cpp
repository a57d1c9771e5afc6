/*
 * Checks has_supersession_cue on mixed-case phrases: matching ignores case, empty text has no cue,
 * and context matters, since "stayed over" counts while "took over" does not.
 */
#include "core/store/cues.hpp"

#include <gtest/gtest.h>

namespace tarnwick::store {
namespace {

TEST(SupersessionCue, PhrasesAfterLowerCasing) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"We moved on to Postgres", true},
      {"Feature Removed", true},
      {"stayed over the weekend", true},
      {"the board took over", false},
      {"game over.", false},
      {"NO LONGER used", true},
      {"Use X instead of Y", true},
      {"task Completed", true},
      {"order was Canceled", true},
      {"we use postgres", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(has_supersession_cue(c.text), c.want);
  }
}

}  // namespace
}  // namespace tarnwick::store
