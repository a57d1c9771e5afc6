/*
 * Tests Result, Status and Error. TW_ASSIGN_OR_RETURN and TW_TRY return a callee's error from the
 * enclosing function and otherwise carry on with its value. Result can hold move-only values, wrap
 * adds outer context to an error, and fnv1a64 is checked against known hashes.
 */
#include "core/util/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/util/fnv.hpp"

namespace tarnwick {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return Error(ErrorCode::kInvalidArgument, "not positive");
  return v;
}

Result<int> doubled(int v) {
  // For -1, parse_positive's error is returned from doubled as it is, and x * 2 never runs.
  TW_ASSIGN_OR_RETURN(int x, parse_positive(v));
  return x * 2;
}

Status check(int v) {
  TW_TRY(parse_positive(v));
  return ok_status();
}

TEST(Result, PropagatesValuesAndErrors) {
  EXPECT_EQ(*doubled(4), 8);
  auto bad = doubled(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), ErrorCode::kInvalidArgument);
  EXPECT_EQ(bad.error().message(), "not positive");
  EXPECT_TRUE(check(1).ok());
  EXPECT_FALSE(check(0).ok());
}

TEST(Result, HoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(7);
  ASSERT_TRUE(r.ok());
  // Calling value() on an rvalue moves the pointer out of the Result instead of copying it.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 7);
}

TEST(Error, ChainPrintsOutermostFirst) {
  // Each wrap adds a new outermost message, while the code stays the one given to the innermost
  // error.
  Error e = Error(ErrorCode::kDatabase, "disk I/O error").wrap("query failed").wrap("failed to open");
  EXPECT_EQ(e.message(), "failed to open");
  EXPECT_EQ(e.to_string(), "failed to open: query failed: disk I/O error");
  EXPECT_EQ(e.code(), ErrorCode::kDatabase);
}

TEST(Fnv, KnownVectors) {
  // With no bytes to mix in, the empty string hashes to the starting value.
  EXPECT_EQ(util::fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(util::fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(util::fnv1a64("foobar"), 0x85944171f73967e8ULL);
}

}  // namespace
}  // namespace tarnwick
