/*
 * Checks the launch-profile store end to end: parsing with launch_profiles_from_json in both the
 * keyed object form and the six-element array form, ordering with sort_launch_profiles, argv
 * building with launch_profile_argv, and saving and loading through .quillhart/profiles.json under
 * a workspace. The parse table pairs each JSON text with either the profiles expected or a
 * fragment of the expected error message, so error wording is only checked by substring. The save
 * test runs under a zero umask, so the 0600 mode it checks comes from the writer alone. The load
 * test walks a missing file, a directory in the file's place and truncated JSON, in that order.
 */
#include "profile_cli/launch_profiles.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

TEST(LaunchProfilesReader, Table) {
  struct LaunchProfilesCase {
    const char* name;
    std::string text;
    // An empty optional marks a case that must be refused, while an engaged but empty vector is a
    // valid empty list, as in the "empty" case.
    std::optional<std::vector<LaunchProfile>> profiles;  // nothing: refused
    std::string error;                                   // a part of the message
  };
  // Fields run name, agent, model, args, env_vars, cwd, the same order as the six positions of the
  // array form, so one value serves both forms.
  const LaunchProfile full{"work", AgentKind::Codex, "m1", {"--yes", "-v"}, {"API_KEY"}, "/p"};
  // This is what omitting model, args and env_vars yields: no model and empty lists. An explicit
  // null model reads the same way, and unknown keys such as color are ignored.
  const LaunchProfile bare{"w", AgentKind::Claude, std::nullopt, {}, {}, "/p"};
  // Agent names must match a stored spelling exactly, so an alias and a capitalised name are both
  // rejected. The array form needs all six elements, and a two-element row fails by its length.
  const std::vector<LaunchProfilesCase> cases = {
      {"every key",
       R"([{"name":"work","agent":"codex","model":"m1","args":["--yes","-v"],"env_vars":["API_KEY"],"cwd":"/p"}])",
       std::vector<LaunchProfile>{full}, ""},
      {"defaults", R"([{"name":"w","agent":"claude","cwd":"/p"}])", std::vector<LaunchProfile>{bare}, ""},
      {"null model, unknown keys", R"([{"name":"w","agent":"claude","model":null,"cwd":"/p","color":"red"}])",
       std::vector<LaunchProfile>{bare}, ""},
      {"array form", R"([["work","codex","m1",["--yes","-v"],["API_KEY"],"/p"]])", std::vector<LaunchProfile>{full},
       ""},
      {"empty", "[]", std::vector<LaunchProfile>{}, ""},
      {"missing name", R"([{"agent":"claude","cwd":"/p"}])", std::nullopt, "missing field `name`"},
      {"missing cwd", R"([{"name":"w","agent":"claude"}])", std::nullopt, "missing field `cwd`"},
      {"missing agent", R"([{"name":"w","cwd":"/p"}])", std::nullopt, "missing field `agent`"},
      {"duplicate key", R"([{"name":"w","name":"x","agent":"claude","cwd":"/p"}])", std::nullopt,
       "duplicate field `name`"},
      {"alias is no stored name", R"([{"name":"w","agent":"antigravity","cwd":"/p"}])", std::nullopt,
       "unknown variant `antigravity`"},
      {"capitalised agent", R"([{"name":"w","agent":"Claude","cwd":"/p"}])", std::nullopt, "unknown variant"},
      {"not an array", R"({"name":"w"})", std::nullopt, "invalid type"},
      {"short array form", R"([["w","claude"]])", std::nullopt, "invalid length 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = launch_profiles_from_json(c.text);
    if (c.profiles) {
      // On an unexpected failure the error is printed, so the failing case shows why.
      ASSERT_TRUE(read.ok()) << read.error().to_string();
      EXPECT_EQ(*read, *c.profiles);
    } else {
      ASSERT_FALSE(read.ok());
      // Only a substring has to match, so the wording around each fragment can change without
      // breaking the table.
      EXPECT_NE(read.error().to_string().find(c.error), std::string::npos) << read.error().to_string();
    }
  }
}

// Names compare byte by byte, so "a" comes before "ab", which comes before "b". The sort is
// stable: the two profiles named "a" keep their input order, Claude before Codex.
TEST(LaunchProfiles, SortedByNameBytesAndStable) {
  auto named = [](std::string name, AgentKind agent) {
    LaunchProfile p;
    p.name = std::move(name);
    p.agent = agent;
    return p;
  };
  std::vector<LaunchProfile> p = {named("b", AgentKind::Claude), named("a", AgentKind::Claude),
                                  named("ab", AgentKind::Claude), named("a", AgentKind::Codex)};
  sort_launch_profiles(p);
  std::vector<std::pair<std::string, AgentKind>> got;
  for (const auto& x : p) got.emplace_back(x.name, x.agent);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, AgentKind>>{
                     {"a", AgentKind::Claude}, {"a", AgentKind::Codex}, {"ab", AgentKind::Claude}, {"b", AgentKind::Claude}}));
}

// The program path comes first, then --model and its value only when a model is set, then the
// stored args in order. cwd never appears in argv.
TEST(LaunchProfiles, CommandLine) {
  LaunchProfile p{"w", AgentKind::Codex, "m1", {"--yes", "-v"}, {}, "/p"};
  EXPECT_EQ(launch_profile_argv(p, "/bin/codex"), (std::vector<std::string>{"/bin/codex", "--model", "m1", "--yes", "-v"}));
  p.model.reset();
  EXPECT_EQ(launch_profile_argv(p, "/bin/codex"), (std::vector<std::string>{"/bin/codex", "--yes", "-v"}));
}

TEST(LaunchProfiles, SavedPrivatelyWholeAndReadBack) {
  test::TempDir tmp;
  // With a zero umask the file's mode depends on the writer alone, so the 0600 check proves the
  // writer restricts the file itself.
  test::ScopedUmask umask(0);
  const std::vector<LaunchProfile> profiles = {{"work", AgentKind::Codex, "m1", {"--token=secret"}, {"KEY"}, tmp.path()}};
  ASSERT_TRUE(save_launch_profiles(tmp.path(), profiles).ok());
  const fs::path file = tmp / ".quillhart" / "profiles.json";
  EXPECT_EQ(test::file_mode(file), 0600u);
  // The exact text pins the pretty-printed format: two-space indent, keys in struct order, and no
  // trailing newline.
  EXPECT_EQ(test::read_all(file), "[\n  {\n    \"name\": \"work\",\n    \"agent\": \"codex\",\n    \"model\": \"m1\",\n"
                                  "    \"args\": [\n      \"--token=secret\"\n    ],\n    \"env_vars\": [\n      \"KEY\"\n"
                                  "    ],\n    \"cwd\": \"" + tmp.path().string() + "\"\n  }\n]");
  auto back = load_launch_profiles(tmp.path());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, profiles);
  // Exactly one entry in .quillhart shows that the save leaves no temporary or side file next to
  // profiles.json.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp / ".quillhart")) ++files;
  EXPECT_EQ(files, 1u);
}

TEST(LaunchProfiles, MissingUnreadableAndMalformedFiles) {
  test::TempDir tmp;
  // A workspace with no profile file loads as an empty list, not as an error.
  auto none = load_launch_profiles(tmp.path());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // A directory at the file's path makes the read fail, which gives the read error naming that
  // path.
  fs::create_directories(tmp / ".quillhart" / "profiles.json");
  auto unreadable = load_launch_profiles(tmp.path());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message(), "read " + (tmp / ".quillhart" / "profiles.json").string());
  fs::remove(tmp / ".quillhart" / "profiles.json");
  // Truncated JSON can be read but not parsed, which gives the parse error instead.
  tmp.write(".quillhart/profiles.json", "[{");
  auto malformed = load_launch_profiles(tmp.path());
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().message(), "parse " + (tmp / ".quillhart" / "profiles.json").string());
}

}  // namespace
}  // namespace qh
