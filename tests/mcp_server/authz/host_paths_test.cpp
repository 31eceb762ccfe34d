// Local paths hidden from what MCP clients see.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp_server/authz/host_paths.h"

namespace qh::test {
namespace {

TEST(HostPaths, TextsScrubbedOrLeftAlone) {
  struct Case {
    std::string text;
    std::string scrubbed;
  };
  // A path is replaced from its leading slash or tilde up to white space, a comma, a quote or a
  // closing parenthesis. Left alone are a bare root such as /tmp or /opt, a root in other case,
  // /Library, and a slash that follows a letter.
  const std::vector<Case> cases = {
      {"see /home/user/repo/file.txt now", "see <host path> now"},
      {"path=/Users/user/x,y", "path=<host path>,y"},
      {"~/notes.md", "<host path>"},
      {"(/var/log/app.log)", "(<host path>)"},
      {"/tmp", "/tmp"},
      {"src/main.rs", "src/main.rs"},
      {"a/home/x", "a/home/x"},
      {"a/Users/b", "a/Users/b"},
      {"/opt", "/opt"},
      {"/Library/x", "/Library/x"},
      {"open /Users/ann/p.txt and ~/x too", "open <host path> and <host path> too"},
      {"key=/tmp/a", "key=<host path>"},
      {"say \"/etc/passwd\" twice", "say \"<host path>\" twice"},
      {"/HOME/x/y", "/HOME/x/y"},
      // Unicode white space delimits and ends a path, as ASCII white space does.
      {"at\u00a0/srv/app\u2003ok", "at\u00a0<host path>\u2003ok"},
      {"line\u2028/mnt/d/e", "line\u2028<host path>"},
      {"[/root/.ssh/id];/usr/bin/x", "[<host path>;<host path>"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_host_paths(c.text), c.scrubbed) << c.text;
}

TEST(HostPaths, ValuesWalkedAndPathMembersReplacedWhole) {
  auto v = nlohmann::json::parse(R"({"workspace": "anything", "note": "/tmp/x y", "path": 3,
      "list": {"path": ["/tmp/a"], "log": ""}, "/home/k/": "key stays", "evidence_path": null})");
  // Strings are scrubbed wherever they sit, but members named workspace, path or log are replaced
  // whole even without a path, as "anything" and "" show. Keys, numbers and nulls stay as they
  // were.
  redact_host_paths_in_value(v);
  EXPECT_EQ(v, nlohmann::json::parse(R"({"workspace": "<host path>", "note": "<host path> y", "path": 3,
      "list": {"path": ["<host path>"], "log": "<host path>"}, "/home/k/": "key stays", "evidence_path": null})"));
}

}  // namespace
}  // namespace qh::test
