#include <gtest/gtest.h>

#include <sstream>

#include "core/command_context.h"
#include "remote/remote_command.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

// The command line always carries the flag (the parser requires it), so the
// handler's own refusal is reached only from here.
TEST(RemoteCommand, ResolveWithoutCheckingIsRefusedBeforeAnythingIsRead) {
  test::TempDir tmp;
  std::ostringstream out, err;
  CommandContext ctx{out, err, tmp.path(), tmp / "qh", true, {}};
  RemoteCommand command{RemoteCommand::Resolve{"nobody", "not-even-an-id", false}};
  Status s = remote_command_run(command, ctx);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().to_string(), "Inspect the remote session before resolving its receipt");
  EXPECT_FALSE(std::filesystem::exists(tmp / "qh"));
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace qh
