/*
 * Table tests for two functions. agent_output_extract_text pulls the final answer out of an
 * agent's captured output according to the agent kind. agent_output_error_text pulls a reported
 * error out of any output. Output may be one JSON document, or lines of JSON mixed with plain
 * text. Lines that do not parse are passed over, and where several lines carry an answer the later
 * one is used. Answers are trimmed, and a result flagged as an error yields no answer.
 */
#include "provider_driver/agent_output.h"

#include <gtest/gtest.h>

namespace qh {
namespace {

TEST(AgentOutputExtractText, PerAgentForms) {
  struct AgentOutputCase {
    AgentKind agent;
    std::string output;
    std::optional<std::string> answer;
  };
  // For Codex, an empty item text does not replace an earlier message, and the older msg form
  // needs a type field on its line. Goose accepts plain text but not broken JSON, and empty output
  // gives nothing.
  const std::vector<AgentOutputCase> cases = {
      {AgentKind::Claude, R"({"type":"result","result":"  done  "})", "done"},
      {AgentKind::Claude, "noise\n{\"result\":\"from line\"}\n{\"type\":\"other\"}\n", "from line"},
      {AgentKind::Claude, R"({"type":"result","is_error":true,"subtype":"error_max_turns"})", std::nullopt},
      {AgentKind::Claude, "[1,2]", std::nullopt},
      {AgentKind::Codex,
       "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"first\"}}\n"
       "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"latest\"}}\n"
       "{\"type\":\"turn.completed\"}\n",
       "latest"},
      {AgentKind::Codex,
       "{\"type\":\"event\",\"msg\":{\"type\":\"agent_message\",\"message\":\"legacy\"}}\n"
       "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"\"}}\n",
       "legacy"},
      {AgentKind::Codex, "{\"msg\":{\"type\":\"agent_message\",\"message\":\"no type\"}}\n", std::nullopt},
      {AgentKind::OpenCode, "{\"type\":\"text\",\"part\":{\"text\":\"part text\"}}\n{\"type\":\"step\"}\n", "part text"},
      {AgentKind::Kilo, "{\"type\":\"text\",\"text\":\"top\"}\n", "top"},
      {AgentKind::Pi, R"({"content":"  pi says  ","result":7})", "pi says"},
      {AgentKind::Goose, "Plain sentence.\n", "Plain sentence."},
      {AgentKind::Goose, "{not json", std::nullopt},
      {AgentKind::Kimi, "", std::nullopt},
      {AgentKind::Kimi, "line one\n{\"message\":\"last json\"}\n", "last json"},
  };
  for (const auto& c : cases) {
    // The agent's name and the raw output are printed on failure, since several cases share an
    // agent.
    EXPECT_EQ(agent_output_extract_text(c.agent, c.output), c.answer) << agent_kind_name(c.agent) << ": " << c.output;
  }
}

}  // namespace
}  // namespace qh

namespace qh {
namespace {

TEST(AgentOutputErrorText, ReportedErrors) {
  struct ErrorTextCase {
    std::string output;
    std::optional<std::string> text;
  };
  // A subtype becomes the text with its underscores turned into spaces. A type of error with no
  // message gives an empty string rather than nothing, while is_error false or a null error gives
  // nothing.
  const std::vector<ErrorTextCase> cases = {
      {R"({"type":"result","is_error":true,"subtype":"error_max_turns"})", "error max turns"},
      {R"({"type":"result","is_error":true,"result":"  credit low  "})", "credit low"},
      {R"({"error":{"message":"bad key"}})", "bad key"},
      {R"({"error":"plain"})", "plain"},
      {R"({"type":"error","message":"top message"})", "top message"},
      {R"({"type":"error"})", ""},
      {"progress\n{\"subtype\":\"error_during_execution\"}\n", "error during execution"},
      {R"({"type":"result","is_error":false,"result":"fine"})", std::nullopt},
      {R"({"error":null,"result":"fine"})", std::nullopt},
      {"not json at all", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent_output_error_text(c.output), c.text) << c.output;
  }
}

}  // namespace
}  // namespace qh
