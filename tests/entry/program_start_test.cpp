// How a process of the program starts and ends, seen from a fresh process
// that starts the same way.

#include <gtest/gtest.h>

#include "support/run_binary.h"

namespace qh::test {
namespace {

// A thread still at work while the program ends (a background task that
// ends just then, a connection answering) can still take digests and draw
// random bytes: the crypto library's state is not freed under it.
TEST(ProgramStart, AThreadStillWorkingAsTheProgramEndsCanDigestAndDrawRandomBytes) {
  RunOptions o;
  o.program = exit_race_probe();
  const RunResult r = run_process(o);
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

}  // namespace
}  // namespace qh::test
