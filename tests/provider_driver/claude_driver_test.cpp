/*
 * Exercises the provider driver returned for AgentKind::Claude. It covers how the driver is
 * selected and what its capability probe checks, and how turn_command turns a TurnRequest into
 * argv, stdin text and a session id. It also covers which session ids and model names are refused,
 * and how parse_output reduces a run's printed text to a ParsedTurnOutput.
 */
#include <gtest/gtest.h>

#include "core/random.h"
#include "provider_driver/provider_driver.h"

namespace qh {
namespace {

using Args = std::vector<std::string>;

// Dereferences without a check, which holds only because provider_driver_for returns a driver for
// AgentKind::Claude, as the selection test asserts.
const ProviderDriver& claude() { return *provider_driver_for(AgentKind::Claude); }

TEST(ClaudeDriver, SelectionAndProbes) {
  EXPECT_EQ(claude().agent(), AgentKind::Claude);
  EXPECT_EQ(provider_driver_for(AgentKind::Codex)->agent(), AgentKind::Codex);
  EXPECT_EQ(provider_driver_for(AgentKind::Goose), nullptr);
  const auto probes = claude().capability_probes();
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].args, Args{"--help"});
  // The single probe runs "--help" and lists nine flags the help text must declare; the entry at
  // index 2 also carries a required value.
  ASSERT_EQ(probes[0].required_flags.size(), 9u);
  EXPECT_EQ(probes[0].required_flags[2].flag, "--permission-mode");
  EXPECT_EQ(probes[0].required_flags[2].value, "dontAsk");
  std::atomic<bool> cancel{false};
  // Preflight succeeds even for a program path that does not exist, and it returns no extra
  // arguments.
  auto extra = claude().preflight("/nonexistent", "/", cancel);
  ASSERT_TRUE(extra.ok());
  EXPECT_TRUE(extra->empty());
}

TEST(ClaudeDriver, NewTurnHasTwelveArgumentsAndAFreshSession) {
  TurnRequest req;
  req.prompt = "do it";
  auto cmd = claude().turn_command(req);
  ASSERT_TRUE(cmd.ok());
  ASSERT_EQ(cmd->argv.size(), 12u);
  // With no resume id, a fresh session id is generated and must parse as a UUID. It appears in
  // argv after "--session-id" and is also returned in session_id.
  ASSERT_TRUE(cmd->session_id);
  EXPECT_TRUE(uuid_parse(*cmd->session_id).ok());
  EXPECT_EQ(cmd->argv, (Args{"-p", "--output-format", "json", "--session-id", *cmd->session_id, "--permission-mode",
                             "dontAsk", "--allowedTools", "Read,Glob,Grep,Edit,Write", "--setting-sources", "user",
                             "--strict-mcp-config"}));
  // The prompt travels on stdin and never appears in argv.
  EXPECT_EQ(cmd->stdin_text, "do it");
}

TEST(ClaudeDriver, ResumeModelAndAllowedCommands) {
  TurnRequest req;
  req.resume_session_id = "abc-1.2_x";
  req.model = "anthropic/claude:opus";
  // Only two entries become Bash(...) rules after the fixed tool list, with their words joined by
  // spaces: "cargo test --all" and the git log entry. The "echo a b" entry, the "rm *" entry, the
  // empty list and "ls" with an empty argument are all dropped.
  req.allowed_commands = {{"cargo", "test", "--all"}, {"echo", "a b"}, {"rm", "*"}, {}, {"ls", ""},
                          {"git", "log", "-n=3", "%h@x+y:z/w"}};
  auto cmd = claude().turn_command(req);
  ASSERT_TRUE(cmd.ok());
  EXPECT_EQ(cmd->session_id, "abc-1.2_x");
  // A resume id replaces "--session-id" with "--resume" and is echoed back as session_id. The
  // model is added last, after "--model".
  EXPECT_EQ(cmd->argv, (Args{"-p", "--output-format", "json", "--resume", "abc-1.2_x", "--permission-mode", "dontAsk",
                             "--allowedTools",
                             "Read,Glob,Grep,Edit,Write,Bash(cargo test --all),Bash(git log -n=3 %h@x+y:z/w)",
                             "--setting-sources", "user", "--strict-mcp-config", "--model", "anthropic/claude:opus"}));
}

TEST(ClaudeDriver, BadSessionIdsAndModelsStartNothing) {
  // Four ids are refused: one of 129 characters, one with a leading dash, one with an embedded
  // space, and the empty string. The 128-character id below shows the accepted upper bound.
  const std::pair<std::optional<std::string>, std::optional<std::string>> bad_ids[] = {
      {std::string(129, 'a'), std::nullopt}, {"-x", std::nullopt}, {"a b", std::nullopt}, {"", std::nullopt}};
  for (const auto& [id, model] : bad_ids) {
    TurnRequest req;
    req.resume_session_id = id;
    auto cmd = claude().turn_command(req);
    ASSERT_FALSE(cmd.ok());
    EXPECT_EQ(cmd.error().to_string(), "invalid provider session id");
  }
  TurnRequest ok_id;
  ok_id.resume_session_id = std::string(128, 'a');
  EXPECT_TRUE(claude().turn_command(ok_id).ok());
  // A model name with a space, a leading dash, 101 characters or a semicolon each yields "invalid
  // model name".
  for (const std::string& model : {std::string("a b"), std::string("-m"), std::string(101, 'm'), std::string("a;b")}) {
    TurnRequest req;
    req.model = model;
    auto cmd = claude().turn_command(req);
    ASSERT_FALSE(cmd.ok()) << model;
    EXPECT_EQ(cmd.error().to_string(), "invalid model name");
  }
}

TEST(ClaudeDriver, ParseOutput) {
  // Each case gives input text and the expected fields in order: failure_message, session_id,
  // model, result_text, api_error_status, outcome. The type "result" line is found past plain text
  // and progress lines, and strings are trimmed. The failure message comes from error.message, or
  // from a subtype with its underscores turned into spaces. A missing is_error leaves the outcome
  // Undetermined. The model with the most outputTokens wins, and on a tie the name that sorts
  // later wins (b-model over a-model). api_error_status is kept at 529 but dropped at 65536, -1
  // and 500.5.
  struct ClaudeDriverCase {
    const char* name;
    std::string text;
    ParsedTurnOutput want;
  } cases[] = {
      {"result line after progress",
       "starting\n{\"type\":\"progress\"}\r\n"
       "{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"result\":\"  done  \",\"session_id\":\"s1\"}\n",
       {std::nullopt, "s1", std::nullopt, "done", std::nullopt, TurnOutcome::Succeeded}},
      {"error object message",
       R"({"type":"result","is_error":true,"result":"","error":{"message":" overloaded "},"api_error_status":529})",
       {"overloaded", std::nullopt, std::nullopt, std::nullopt, 529, TurnOutcome::Failed}},
      {"subtype as message",
       R"({"type":"result","subtype":"error_max_turns","is_error":false,"result":" "})",
       {"error max turns", std::nullopt, std::nullopt, std::nullopt, std::nullopt, TurnOutcome::Failed}},
      {"type error, empty message", R"({"type":"error"})",
       {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt, TurnOutcome::Failed}},
      {"no is_error", R"({"type":"result","subtype":"success","result":"hi"})",
       {std::nullopt, std::nullopt, std::nullopt, "hi", std::nullopt, TurnOutcome::Undetermined}},
      {"model by output tokens, later name on a tie",
       R"({"type":"result","is_error":false,"modelUsage":{"b-model":{"outputTokens":10},"a-model":{"outputTokens":10},"c":{"outputTokens":-4}}})",
       {std::nullopt, std::nullopt, "b-model", std::nullopt, std::nullopt, TurnOutcome::Succeeded}},
      {"bad statuses", R"({"type":"result","is_error":false,"api_error_status":65536})",
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, TurnOutcome::Succeeded}},
      {"negative status", R"({"type":"result","is_error":false,"api_error_status":-1})",
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, TurnOutcome::Succeeded}},
      {"fraction status", R"({"type":"result","is_error":false,"api_error_status":500.5})",
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, TurnOutcome::Succeeded}},
      {"no result object", "plain text\n{\"type\":\"assistant\"}\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fields are compared one by one, so a failure names the field that differs.
    const ParsedTurnOutput got = claude().parse_output(c.text);
    EXPECT_EQ(got.failure_message, c.want.failure_message);
    EXPECT_EQ(got.session_id, c.want.session_id);
    EXPECT_EQ(got.model, c.want.model);
    EXPECT_EQ(got.result_text, c.want.result_text);
    EXPECT_EQ(got.api_error_status, c.want.api_error_status);
    EXPECT_EQ(got.outcome, c.want.outcome);
  }
}

}  // namespace
}  // namespace qh
