/*
 * Checks that daemon_error_debug renders each DaemonError as its variant name, adding its value in
 * parentheses when it has one, with strings quoted and escaped.
 */
#include "daemon/protocol/daemon_error_debug.h"

#include <gtest/gtest.h>

namespace qh {
namespace {

TEST(DaemonErrorDebug, VariantNameWithItsValue) {
  EXPECT_EQ(daemon_error_debug(DaemonError::version_mismatch(3)), "VersionMismatch(3)");
  EXPECT_EQ(daemon_error_debug(DaemonError::unknown_session("a\"b")), "UnknownSession(\"a\\\"b\")");
  EXPECT_EQ(daemon_error_debug(DaemonError::not_running()), "NotRunning");
  EXPECT_EQ(daemon_error_debug(DaemonError::remote("line\nbreak")), "Remote(\"line\\nbreak\")");
}

}  // namespace
}  // namespace qh
