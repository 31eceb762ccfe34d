/*
 * Runs the built binary with -V and expects only the name-and-version line and status zero.
 */
#include <gtest/gtest.h>

#include "support/run_binary.h"

namespace qh::test {

TEST(Smoke, VersionPrintsProgramNameAndVersion) {
  Sandbox sb;
  auto r = sb.run({"-V"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "quillhart 0.8.0\n");
}

}  // namespace qh::test
