/*
 * Tests the JSON form of a prepared session launch and the rules validate_prepared_launch applies
 * to it against a session spec. The JSON tests write a sample launch, read it back and compare it,
 * and pin the reader's exact refusal messages. The LaunchRules fixture builds a real project
 * directory and a symlink to it in a temporary folder, then pairs a sample spec with a launch that
 * matches it. Each fixture test changes one side and reads, through check(), the message of the
 * first rule that fails. The last tests pin the order the rules are tried in and the canonical
 * token the validator hands back.
 */
#include "daemon/protocol/prepared_launch.h"

#include <gtest/gtest.h>

#include <functional>

#include "daemon/daemon_samples.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

using test::parse;

TEST(PreparedLaunchJson, RoundTripsAndOptionalKeysDefault) {
  auto launch = test::sample_launch();
  launch.initial_prompt = "hello";
  auto text = prepared_launch_to_json(launch);
  ASSERT_TRUE(text.ok());
  // Keys come out in a fixed order, starting with argv, defaultProg, env and resumed. Each env
  // entry is a two-element array, so a value containing '=' (b=c) passes through untouched.
  EXPECT_TRUE(text->starts_with(R"({"argv":["/usr/local/bin/claude","--resume","native-1"],"defaultProg":false,)"
                                R"("env":[["TERM","xterm-256color"],["A","b=c"]],"resumed":true,"provider":{)"));
  // initialPrompt is written last, and it appears only because it was set above.
  EXPECT_TRUE(text->ends_with(R"(,"initialPrompt":"hello"})"));
  auto back = deserialize_prepared_launch(parse(*text));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, launch);

  // Only argv, defaultProg, env and resumed are required. When provider and initialPrompt are left
  // out, they read back as empty optionals.
  auto bare = deserialize_prepared_launch(parse(R"({"argv":[],"defaultProg":true,"env":[],"resumed":false})"));
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->provider);
  EXPECT_FALSE(bare->initial_prompt);
}

TEST(PreparedLaunchJson, ReaderRefusals) {
  struct PreparedLaunchCase {
    const char* json;
    const char* message;
  };
  // Unknown keys are refused with a list of the expected ones. Each env entry must hold exactly
  // two strings, and a missing required key is named in the message.
  const PreparedLaunchCase cases[] = {
      {R"({"argv":[],"defaultProg":true,"env":[],"resumed":false,"x":1})",
       "unknown field `x`, expected one of `argv`, `defaultProg`, `env`, `resumed`, `provider`, `initialPrompt`"},
      {R"({"argv":[],"defaultProg":true,"env":[["A"]],"resumed":false})",
       "invalid value: sequence, expected a tuple of size 2 for field `env`"},
      {R"({"argv":[],"defaultProg":true,"env":[["A",1]],"resumed":false})",
       "invalid type: integer `1`, expected a string for field `env`"},
      {R"({"argv":[],"defaultProg":true,"env":[]})", "missing field `resumed`"},
  };
  for (const auto& c : cases) {
    auto launch = deserialize_prepared_launch(parse(c.json));
    ASSERT_FALSE(launch.ok()) << c.json;
    EXPECT_EQ(launch.error().message(), c.message) << c.json;
  }
}

class LaunchRules : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "project");
    // The symlink lets a test check that a cwd reaching the project through a link is still
    // accepted.
    std::filesystem::create_symlink(dir_ / "project", dir_ / "link");
    spec_ = test::sample_spec(dir_ / "project");
    launch_ = test::sample_launch(dir_ / "project");
  }
  // Returns "ok" or the validator's message, so each expectation names exactly which rule fired.
  std::string check() {
    auto r = validate_prepared_launch(spec_, launch_);
    return r.ok() ? "ok" : r.error().message();
  }
  test::TempDir dir_;
  SessionSpec spec_;
  PreparedSessionLaunch launch_;
};

TEST_F(LaunchRules, ValidLaunchesPass) {
  EXPECT_EQ(check(), "ok");
  spec_.cwd = dir_ / "link";
  EXPECT_EQ(check(), "ok");
  spec_.target = TerminalTarget::shell();
  // With a shell target, the launch may ask for the default program, with an empty argv, no
  // environment and no provider.
  launch_ = PreparedSessionLaunch{{}, true, {}, false, std::nullopt, std::nullopt};
  EXPECT_EQ(check(), "ok");
}

TEST_F(LaunchRules, DirectoryAndAfterPid) {
  // A NUL byte would cut the path short at the system call: "project\0x"
  // would start the session in "project".
  const std::filesystem::path cut = (dir_ / "project").string() + std::string("\0x", 2);
  // An empty, relative, missing or NUL-carrying directory fails the same rule.
  for (std::filesystem::path cwd : {std::filesystem::path(), std::filesystem::path("project"), dir_ / "missing", cut}) {
    spec_.cwd = cwd;
    EXPECT_EQ(check(), "session directory must be an existing absolute path") << cwd;
  }
  spec_.cwd = dir_ / "project";
  // Any after_pid, here 1, is refused once the directory is valid.
  spec_.after_pid = 1;
  EXPECT_EQ(check(), "Prepared launches must be daemon-owned from the beginning");
}

TEST_F(LaunchRules, SizeLimitsAtTheirBoundaries) {
  // 4096 arguments and 256 environment entries are the largest counts accepted; one more of either
  // is refused.
  launch_.argv.resize(4096, "a");
  launch_.env.resize(256, {"N", "v"});
  EXPECT_EQ(check(), "ok");
  launch_.argv.push_back("a");
  EXPECT_EQ(check(), "Prepared launch exceeds its size limit");
  launch_.argv.pop_back();
  launch_.env.push_back({"N", "v"});
  EXPECT_EQ(check(), "Prepared launch exceeds its size limit");
  launch_.env.pop_back();

  // Pad one argument until the launch's JSON text is exactly 524,287 bytes.
  launch_.argv.resize(3);
  // argv is cut back to three first, so the byte limit is reached rather than the count limit.
  // base is the JSON size before padding.
  const size_t base = prepared_launch_to_json(launch_)->size();
  // Appending 524287 - base copies of 'x' grows the text by exactly that many bytes, because 'x'
  // needs no escaping; so 524,287 bytes passes and one more byte fails.
  launch_.argv.back() += std::string(524287 - base, 'x');
  ASSERT_EQ(prepared_launch_to_json(launch_)->size(), 524287U);
  EXPECT_EQ(check(), "ok");
  launch_.argv.back() += "x";
  EXPECT_EQ(check(), "Prepared launch exceeds its size limit");
}

TEST_F(LaunchRules, CommandShapeAndArguments) {
  // A NUL inside an argument is refused even though the command's shape is fine.
  launch_.argv[1] = std::string("a\0b", 3);
  EXPECT_EQ(check(), "Invalid launch argument");
  // An empty first argument is refused. default_prog true with a non-empty argv is refused. An
  // empty argv without default_prog is refused. An agent target may not use the default program at
  // all.
  launch_.argv = {""};
  EXPECT_EQ(check(), "Invalid prepared command");
  launch_.argv = {"/bin/x"};
  launch_.default_prog = true;
  EXPECT_EQ(check(), "Invalid prepared command");
  launch_.argv = {};
  launch_.default_prog = false;
  EXPECT_EQ(check(), "Invalid prepared command");
  launch_.default_prog = true;
  EXPECT_EQ(check(), "An agent cannot launch the default shell");
}

TEST_F(LaunchRules, ProviderAndTarget) {
  // A token that is not a UUID is refused before the provider's presence or match is looked at.
  launch_.provider->token = "nope";
  EXPECT_EQ(check(), "Invalid provider binding token");
  launch_.provider.reset();
  EXPECT_EQ(check(), "Prepared launch is missing its provider identity");
  spec_.target = TerminalTarget::shell();
  // A shell target given a provider draws the same message as an agent target without one.
  launch_.provider = test::exact_binding(dir_ / "project");
  EXPECT_EQ(check(), "Prepared launch is missing its provider identity");
  // The provider must match both the target's agent kind and the session directory.
  spec_.target = TerminalTarget::of(AgentKind::Codex);
  EXPECT_EQ(check(), "Prepared provider belongs to a different agent or project");
  spec_.target = TerminalTarget::of(AgentKind::Claude);
  // A second real directory keeps the directory rule satisfied, so only the project mismatch can
  // fire.
  std::filesystem::create_directories(dir_ / "other");
  spec_.cwd = dir_ / "other";
  EXPECT_EQ(check(), "Prepared provider belongs to a different agent or project");
}

TEST_F(LaunchRules, EnvironmentEntries) {
  // Names must be non-empty and free of '=' and NUL. Values must be free of NUL but may contain
  // '='.
  for (auto entry : std::vector<std::pair<std::string, std::string>>{
           {"", "v"}, {"A=B", "v"}, {std::string("A\0", 2), "v"}, {"A", std::string("v\0", 2)}}) {
    launch_.env = {entry};
    EXPECT_EQ(check(), "Invalid launch environment") << entry.first;
  }
  launch_.env = {{"A", "x=y"}};
  EXPECT_EQ(check(), "ok");
}

// A launch that breaks every rule is refused by the first one; mending each
// in turn brings up the next.
TEST_F(LaunchRules, RulesApplyInTheirOrder) {
  spec_.cwd = "project";
  spec_.after_pid = 1;
  spec_.target = TerminalTarget::shell();
  // The 600,000-byte argument and the 4097-entry count both break the size rule, so that rule
  // fires twice: first for the count, then, after argv is cut to three, for the bytes.
  launch_.argv = {"/bin/x", std::string("a\0b", 3), std::string(600'000, 'x')};
  launch_.argv.resize(4097, "a");
  launch_.default_prog = true;
  launch_.provider->token = "nope";
  launch_.env = {{"A=B", "v"}};
  // Each step pairs the message expected now with the change that mends that rule, so the list's
  // order is the validator's rule order.
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"session directory must be an existing absolute path", [&] { spec_.cwd = dir_ / "project"; }},
      {"Prepared launches must be daemon-owned from the beginning", [&] { spec_.after_pid.reset(); }},
      {"Prepared launch exceeds its size limit", [&] { launch_.argv.resize(3); }},
      {"Prepared launch exceeds its size limit", [&] { launch_.argv[2] = "x"; }},
      {"Invalid launch argument", [&] { launch_.argv[1] = "b"; }},
      {"Invalid prepared command", [&] { launch_.default_prog = false; }},
      {"Invalid provider binding token", [&] { launch_.provider->token = test::kSampleToken; }},
      {"Prepared launch is missing its provider identity",
       [&] { spec_.target = TerminalTarget::of(AgentKind::Claude); }},
      {"Invalid launch environment", [&] { launch_.env = {{"A", "B"}}; }},
  };
  for (const auto& [message, mend] : steps) {
    EXPECT_EQ(check(), message);
    mend();
  }
  EXPECT_EQ(check(), "ok");
}

TEST_F(LaunchRules, ValidatedProviderHasCanonicalToken) {
  // A braced, upper-case form of the UUID is accepted and comes back in the lower-case hyphenated
  // form of kSampleToken.
  launch_.provider->token = "{0B6C8A2E-4B9D-4C1E-9F3A-2D7E5C6B8A91}";
  auto r = validate_prepared_launch(spec_, launch_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->token, test::kSampleToken);
}

}  // namespace
}  // namespace qh
