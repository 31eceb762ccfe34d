/*
 * Checks whether a recorded path names the current workspace. Each case goes through both
 * same_workspace_path and a WorkspaceMatcher built once for the workspace, and the two must agree.
 * It also checks file URI conversion, and that path_is_within_twin holds only strictly below a
 * directory.
 */
#include "adapters/shared/workspace_match.h"

#include <gtest/gtest.h>

#include "adapters/agent_fixture.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

TEST(WorkspaceMatch, RecordedPathsReachingTheWorkspaceMatch) {
  test::AgentHome home;
  const fs::path ws = home.workspace();
  fs::create_symlink(ws, home.home() / "link-to-proj");
  // Slash variants, a .. step, a symlink and ~/proj all resolve to the workspace; a sibling, a
  // subdirectory and a bare relative name do not.
  const std::pair<std::string, bool> cases[] = {
      {ws.string(), true},
      {ws.string() + "/", true},
      {home.home().string() + "//proj", true},
      {(home.other() / ".." / "proj").string(), true},
      {(home.home() / "link-to-proj").string(), true},
      {"~/proj", true},
      {home.other().string(), false},
      {(ws / "sub").string(), false},
      {"proj", false},
  };
  const WorkspaceMatcher matcher(ws);
  for (const auto& [recorded, expected] : cases) {
    EXPECT_EQ(same_workspace_path(recorded, ws), expected) << recorded;
    EXPECT_EQ(matcher.names(recorded), expected) << recorded;
  }
}

TEST(WorkspaceMatch, FileUrisBecomePaths) {
  const std::pair<std::string, std::string> cases[] = {
      {"file:///Users/me/my%20app", "/Users/me/my app"},
      {"file://localhost/srv/x", "/srv/x"},
      {"file://other-host/srv/x", "file://other-host/srv/x"},
      {"/plain/path", "/plain/path"},
      {"file:///a/b?query#frag", "/a/b"},
  };
  for (const auto& [uri, path] : cases) EXPECT_EQ(file_uri_to_path(uri).string(), path) << uri;
}

TEST(WorkspaceMatch, WithinTwinMeansStrictlyInside) {
  test::AgentHome home;
  const fs::path d = home.home() / "d";
  EXPECT_FALSE(path_is_within_twin(d, d));
  EXPECT_TRUE(path_is_within_twin(d / "x", d));
  EXPECT_FALSE(path_is_within_twin(home.home() / "d2", d));
  // The .. is resolved first, so d/../d2 lands beside d, just as the shared-prefix d2 above does.
  EXPECT_FALSE(path_is_within_twin(d / ".." / "d2", d));
}

}  // namespace
}  // namespace qh
