/*
 * Checks three small text helpers: reading a workspace path from YAML-like text, cutting text at a
 * byte limit with a marker, and stripping quotes.
 */
#include <gtest/gtest.h>

#include "adapters/shared/trim_quotes.h"
#include "adapters/shared/truncate_with_marker.h"
#include "adapters/shared/yaml_workspace_value.h"

namespace qh {
namespace {

TEST(YamlWorkspaceValue, ReadsTheFirstWorkspaceKey) {
  // An indented key is still found, and the surrounding quotes are removed.
  EXPECT_EQ(yaml_workspace_value("id: x\n  cwd: '/a/b'\n"), "/a/b");
  // No space is needed after the colon, later colons stay in the value, and the CR is dropped.
  EXPECT_EQ(yaml_workspace_value("cwd:/a:b\r\n"), "/a:b");
  // The first workspace key wins, so the later path key is ignored.
  EXPECT_EQ(yaml_workspace_value("working-directory: \"/q\"\npath: /p\n"), "/q");
  // Keys match case-sensitively.
  EXPECT_FALSE(yaml_workspace_value("CWD: /a\n").has_value());
  EXPECT_FALSE(yaml_workspace_value("summary: nothing\n").has_value());
}

TEST(TruncateWithMarker, CutsAtACharacterBoundary) {
  EXPECT_EQ(truncate_with_marker("short", 10), "short");
  EXPECT_EQ(truncate_with_marker("abcdef", 3), "abc \xE2\x80\xA6[truncated]");
  // "é" is two bytes; a cut inside it backs up to the boundary before it.
  EXPECT_EQ(truncate_with_marker("a\xC3\xA9z", 2), "a \xE2\x80\xA6[truncated]");
  const std::string title(300, 'x');
  // The marker adds 15 bytes: a space, the 3-byte ellipsis, and 11 bytes for [truncated].
  EXPECT_EQ(truncate_with_marker(title, 200).size(), 200u + 15u);
}

TEST(TrimQuotes, RemovesEveryQuoteAtBothEnds) {
  EXPECT_EQ(trim_quotes("'\"/a'b\"'"), "/a'b");
  EXPECT_EQ(trim_quotes("plain"), "plain");
}

}  // namespace
}  // namespace qh
