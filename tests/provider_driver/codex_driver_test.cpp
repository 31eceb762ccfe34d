/*
 * Covers the driver returned for AgentKind::Codex. The tests check the argv built for new and
 * resumed turns, the order of its four capability probes, and parse_output over a stream of JSON
 * lines. They also check preflight, which runs "mcp list --json" and returns "-c" overrides that
 * turn off each enabled MCP server. The preflight fixture builds an executable inside a
 * test::AgentHome whose behaviour follows the variables passed to standin. Each case therefore
 * controls what the listing prints or how it exits, and a cancel flag can end a listing that
 * hangs.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "adapters/agent_fixture.h"
#include "process_group/proc_scan.h"
#include "provider_driver/provider_driver.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Unchecked dereference, which relies on the registry having a driver for AgentKind::Codex.
const ProviderDriver& codex() { return *provider_driver_for(AgentKind::Codex); }

// Every turn starts with these 17 arguments: approval set to never, seven feature switches turned
// off, then exec. The 17 plus the six fresh-turn arguments give the 23 asserted below.
const Args kStart = {"--ask-for-approval", "never",
                     "-c", "features.apps=false",
                     "-c", "features.plugins=false",
                     "-c", "features.remote_plugin=false",
                     "-c", "features.computer_use=false",
                     "-c", "features.browser_use=false",
                     "-c", "features.browser_use_external=false",
                     "-c", "features.in_app_browser=false",
                     "exec"};

// Takes the first vector by value, so appending to the copy never changes the shared prefix.
Args concat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(CodexDriver, NewAndResumedTurns) {
  TurnRequest req;
  req.workspace = "/work/space";
  req.prompt = "fix it";
  auto fresh = codex().turn_command(req);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->argv.size(), 23u);
  // A fresh turn passes --sandbox and --cd with the workspace and ends with "-". It returns no
  // session id up front, and the prompt goes on stdin.
  EXPECT_EQ(fresh->argv, concat(kStart, {"--json", "--sandbox", "workspace-write", "--cd", "/work/space", "-"}));
  EXPECT_EQ(fresh->session_id, std::nullopt);
  EXPECT_EQ(fresh->stdin_text, "fix it");

  // A model adds "--model" and its name just before the final "-".
  req.model = "gpt-5.1-codex";
  auto with_model = codex().turn_command(req);
  ASSERT_TRUE(with_model.ok());
  EXPECT_EQ(with_model->argv, concat(kStart, {"--json", "--sandbox", "workspace-write", "--cd", "/work/space",
                                              "--model", "gpt-5.1-codex", "-"}));

  // Resuming switches to the resume subcommand, which drops --sandbox and --cd in favour of a
  // sandbox_mode config override. The thread id goes just before "-" and is returned as
  // session_id.
  req.resume_session_id = "0199-thread";
  auto resumed = codex().turn_command(req);
  ASSERT_TRUE(resumed.ok());
  EXPECT_EQ(resumed->argv, concat(kStart, {"resume", "--json", "-c", "sandbox_mode=\"workspace-write\"", "--model",
                                           "gpt-5.1-codex", "0199-thread", "-"}));
  EXPECT_EQ(resumed->session_id, "0199-thread");

  // A leading dash is refused. The id is then reset so that only the model can fail the second
  // check.
  req.resume_session_id = "-oops";
  EXPECT_EQ(codex().turn_command(req).error().to_string(), "invalid provider session id");
  req.resume_session_id.reset();
  req.model = "gpt 5";
  EXPECT_EQ(codex().turn_command(req).error().to_string(), "invalid model name");
}

TEST(CodexDriver, CapabilityProbesInOrder) {
  const auto probes = codex().capability_probes();
  ASSERT_EQ(probes.size(), 4u);
  EXPECT_EQ(probes[0].args, Args{"--help"});
  EXPECT_EQ(probes[1].args, (Args{"mcp", "list", "--help"}));
  EXPECT_EQ(probes[2].args, (Args{"exec", "--help"}));
  EXPECT_EQ(probes[3].args, (Args{"exec", "resume", "--help"}));
  // The exec probe's second required flag carries the same workspace-write value that fresh turns
  // pass to --sandbox.
  EXPECT_EQ(probes[2].required_flags[1].value, "workspace-write");
}

TEST(CodexDriver, ParseOutput) {
  // thread.started supplies a trimmed session id, and the last agent_message item supplies
  // result_text and model, while reasoning items are ignored. An error event sets failure_message,
  // yet a later turn.completed still makes the outcome Succeeded. turn.failed prefers the nested
  // error.message over the outer message. A bare error string with no completion yields Failed. An
  // error with no message clears any earlier one and leaves every field at its default.
  struct CodexDriverCase {
    const char* name;
    std::string text;
    ParsedTurnOutput want;
  } cases[] = {
      {"completed turn",
       "{\"type\":\"thread.started\",\"thread_id\":\" th-1 \"}\n"
       "progress text\n"
       "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"first\"}}\n"
       "{\"type\":\"item.completed\",\"item\":{\"type\":\"reasoning\",\"text\":\"think\"}}\n"
       "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\" second \"},\"model\":\"gpt-5\"}\r\n"
       "{\"type\":\"turn.completed\"}\n",
       {std::nullopt, "th-1", "gpt-5", "second", std::nullopt, TurnOutcome::Succeeded}},
      {"error then completed",
       "{\"type\":\"error\",\"message\":\"reconnecting\"}\n{\"type\":\"turn.completed\"}\n",
       {"reconnecting", std::nullopt, std::nullopt, std::nullopt, std::nullopt, TurnOutcome::Succeeded}},
      {"turn failed with nested message",
       "{\"type\":\"turn.failed\",\"error\":{\"message\":\" quota \"},\"message\":\"outer\"}\n",
       {"quota", std::nullopt, std::nullopt, std::nullopt, std::nullopt, TurnOutcome::Failed}},
      {"error string only", "{\"type\":\"error\",\"error\":\"boom\"}\n",
       {"boom", std::nullopt, std::nullopt, std::nullopt, std::nullopt, TurnOutcome::Failed}},
      {"error without message", "{\"type\":\"error\"}\n", {}},
      {"a later error without message clears it", "{\"type\":\"error\",\"message\":\"x\"}\n{\"type\":\"error\"}\n", {}},
      {"nothing usable", "not json\n[1,2]\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedTurnOutput got = codex().parse_output(c.text);
    // Compares whole structs, which relies on ParsedTurnOutput providing operator==.
    EXPECT_EQ(got, c.want);
  }
}

class CodexPreflight : public ::testing::Test {
 protected:
  // When no flag is given, a function-local static false flag is passed instead, so the reference
  // handed to preflight stays valid. A fresh program is built from vars on each call.
  Result<Args> run(const std::map<std::string, std::string>& vars, const std::atomic<bool>* cancel = nullptr) {
    static const std::atomic<bool> never{false};
    const fs::path program = home_.standin("codex", vars);
    return codex().preflight(program, home_.workspace(), cancel ? *cancel : never);
  }
  test::AgentHome home_;
};

TEST_F(CodexPreflight, SwitchesOffEachEnabledServer) {
  // Whitespace around an empty JSON list is accepted and yields no overrides.
  auto none = run({{"STANDIN_MCP_LIST", "  [ ]  "}});
  ASSERT_TRUE(none.ok()) << none.error().to_string();
  EXPECT_TRUE(none->empty());

  // "docs" is skipped because it is explicitly disabled, while a server with no enabled field
  // counts as enabled. Each enabled server adds a "-c" pair with mcp_servers.<name>.enabled=false,
  // in listing order.
  auto two = run({{"STANDIN_MCP_LIST",
                   R"([{"name":"docs","enabled":false},{"name":"git_hub-2","extra":1},{"name":"on","enabled":true}])"}});
  ASSERT_TRUE(two.ok()) << two.error().to_string();
  EXPECT_EQ(*two, (Args{"-c", "mcp_servers.git_hub-2.enabled=false", "-c", "mcp_servers.on.enabled=false"}));
}

TEST_F(CodexPreflight, Refusals) {
  // A name outside letters, digits, '-' and '_' is refused and quoted, with inner quotes escaped.
  // Each of these gets its own message: an entry with no name or that is not an object, a top
  // level that is not a list or has trailing text, and a non-zero exit.
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{{"STANDIN_MCP_LIST", R"([{"name":"my server"}])"}},
       "MCP server name \"my server\" cannot be turned off safely; rename it to letters, digits, '-' or '_'"},
      {{{"STANDIN_MCP_LIST", R"([{"name":"a.b\"c"}])"}},
       "MCP server name \"a.b\\\"c\" cannot be turned off safely; rename it to letters, digits, '-' or '_'"},
      {{{"STANDIN_MCP_LIST", R"([{"name":""}])"}},
       "MCP server name \"\" cannot be turned off safely; rename it to letters, digits, '-' or '_'"},
      {{{"STANDIN_MCP_LIST", R"([{"enabled":true}])"}}, "an MCP server in `codex mcp list --json` has no name"},
      {{{"STANDIN_MCP_LIST", R"(["docs"])"}}, "an MCP server in `codex mcp list --json` has no name"},
      {{{"STANDIN_MCP_LIST", R"({"servers":[]})"}}, "`codex mcp list --json` did not print a JSON list"},
      {{{"STANDIN_MCP_LIST", "[] trailing"}}, "`codex mcp list --json` did not print a JSON list"},
      {{{"STANDIN_MCP_EXIT", "1"}}, "`codex mcp list --json` did not finish cleanly"},
  };
  for (const auto& [vars, message] : cases) {
    SCOPED_TRACE(message);
    auto r = run(vars);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), message);
  }
  // A program path that does not exist fails at start-up, before any listing is read.
  auto missing = codex().preflight(home_.root() / "absent", home_.workspace(), std::atomic<bool>{false});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Could not start the configured executable");
}

TEST_F(CodexPreflight, AHangingListIsStoppedWithItsWholeGroup) {
  const fs::path pid_file = home_.root() / "sleeper.pid";
  std::atomic<bool> cancel{false};
  // Cancel as soon as the background sleeper exists.
  std::thread canceller([&] {
    while (!fs::exists(pid_file) || fs::file_size(pid_file) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel.store(true);
  });
  auto r = run({{"STANDIN_MCP_MODE", "hang"}, {"STANDIN_PID_FILE", pid_file.string()}}, &cancel);
  // Joined before the result is checked, so the thread never outlives the flag it writes.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "`codex mcp list --json` did not finish cleanly");
  std::ifstream in(pid_file);
  pid_t sleeper = 0;
  in >> sleeper;
  ASSERT_GT(sleeper, 0);
  // Waits for the recorded pid to vanish, which shows that cancelling ends the whole process group
  // and not just the direct child.
  EXPECT_TRUE(test::eventually_gone(sleeper)) << "the background sleeper outlived the preflight";
}

}  // namespace
}  // namespace qh
