/*
 * Checks that yaml_workspace_value returns the first cwd, working-directory or path value, whether
 * indented, quoted or holding colons, and that key case matters.
 */
#include <gtest/gtest.h>

#include "adapters/shared/yaml_workspace_value.h"

namespace qh {
namespace {

TEST(YamlWorkspaceValue, ReadsTheFirstWorkspaceKey) {
  EXPECT_EQ(yaml_workspace_value("id: x\n  cwd: '/a/b'\n"), "/a/b");
  EXPECT_EQ(yaml_workspace_value("cwd:/a:b\r\n"), "/a:b");
  EXPECT_EQ(yaml_workspace_value("working-directory: \"/q\"\npath: /p\n"), "/q");
  EXPECT_FALSE(yaml_workspace_value("CWD: /a\n").has_value());
  EXPECT_FALSE(yaml_workspace_value("summary: nothing\n").has_value());
}

}  // namespace
}  // namespace qh
