#include "cli/commands/io/redact.hpp"

#include <gtest/gtest.h>

namespace tarnwick::cli::commands::io {
namespace {

TEST(Redact, Rules) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
    size_t hits;
  };
  const Case cases[] = {
      {"no hit keeps white space", "a\n  b\tc", "a\n  b\tc", 0},
      {"bearer with four alnum", "auth: Bearer abcd", "auth: Bearer [REDACTED]", 1},
      {"bearer with three alnum", "Bearer ab-c_", "Bearer ab-c_", 0},
      {"bearer at the end", "x Bearer", "x Bearer", 0},
      {"password=value", "x PassWord=hunter2 y", "x [REDACTED] y", 1},
      {"password: then value token", "password: hunter2 z", "[REDACTED] [REDACTED] z", 1},
      {"word alone", "password hunter2", "password hunter2", 0},
      {"separator after space", "password = x", "password = x", 0},
      {"only the first word counts", "passwordXpasswd=1", "passwordXpasswd=1", 0},
      {"passwd when no password", "db_passwd=1", "[REDACTED]", 1},
      {"upper-case passwd", "x PASSWD:secret", "x [REDACTED]", 1},
      {"hit collapses lines", "line one\nsecond password=x\n", "line one second [REDACTED]", 1},
      {"key with seven", "sk-abcdefg", "sk-abcdefg", 0},
      {"key with eight", "sk-abcdefgh", "[REDACTED]", 1},
      {"key run cut by a dot", "sk-abc.defghijkl", "sk-abc.defghijkl", 0},
      {"key block", "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----",
       "[REDACTED] [REDACTED] [REDACTED] [REDACTED] MIIE -----END RSA PRIVATE KEY-----", 1},
      {"key block too far", "-----BEGIN A B C KEY-----", "-----BEGIN A B C KEY-----", 0},
      {"bearer and password on one token", "Bearer password=abcd", "Bearer [REDACTED]", 2},
      {"lower-casing changes length", "\u023Apassword=1 x", "[REDACTED] x", 1},
      {"non-ascii white space splits", "a\u3000Bearer\u00A0wxyz1", "a Bearer [REDACTED]", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Redacted r = redact_text(c.in);
    EXPECT_EQ(r.text, c.out);
    EXPECT_EQ(r.hits, c.hits);
  }
}

}  // namespace
}  // namespace tarnwick::cli::commands::io
