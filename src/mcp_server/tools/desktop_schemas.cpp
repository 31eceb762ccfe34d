/*
 * Builds the argument schemas of the desktop tools and the task-assistant tools, each a fresh JSON
 * value on every call. Every tool's schema goes through mcp_build_object_schema, which closes the
 * object and writes the required names in the order given. Two helpers make the repeated property
 * shapes: a typed value with an optional description, and the shared page size. Objects print
 * their keys sorted, so the order properties are written in here never reaches the client.
 */
#include <nlohmann/json.hpp>

#include "mcp_server/tools/catalogue.h"
#include "mcp_server/tools/tool_schemas.h"

namespace qh {

namespace {

using Json = nlohmann::json;

// --- Argument pieces ----------------------------------------------------------

Json desktop_arg(std::string_view type) { return Json{{"type", type}}; }

// Example: desktop_arg("string", "Absolute project path") gives {"description": "Absolute project
// path", "type": "string"}. The one-argument form leaves description out rather than writing an
// empty one.
Json desktop_arg(std::string_view type, std::string_view description) {
  return Json{{"type", type}, {"description", description}};
}

// A page size of 1 to 200 rows, 20 when not given.
Json desktop_page_limit() { return Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 200}, {"default", 20}}; }

}  // namespace

// --- Argument schemas of the desktop tools --------------------------------------

Json tool_input_chat_id() { return mcp_build_object_schema({{"chat_id", desktop_arg("string")}}, {"chat_id"}); }

// All three filters are optional, yet the empty list still writes "required": []. A status outside
// the four listed names fails the schema.
Json tool_input_list_chats() {
  return mcp_build_object_schema(
      {{"project", desktop_arg("string", "Absolute project path")},
       {"status", {{"type", "string"}, {"enum", {"running", "idle", "needs_approval", "limited"}}}},
       {"limit", desktop_page_limit()}},
      {});
}

// tail shares the 1 to 200 page bounds and default 20, while max_bytes has a floor of 256 and a
// default of 32768 but no upper bound.
Json tool_input_get_transcript() {
  return mcp_build_object_schema({{"chat_id", desktop_arg("string")},
                                  {"tail", desktop_page_limit()},
                                  {"max_bytes", {{"type", "integer"}, {"minimum", 256}, {"default", 32768}}}},
                                 {"chat_id"});
}

// Only prompt is required. The schema does not tie project or worktree to chat_id being absent, so
// a call giving both chat_id and project still matches. The agent names are description text, not
// an enum, so any string passes.
Json tool_input_send_prompt() {
  return mcp_build_object_schema(
      {{"chat_id", desktop_arg("string", "Existing chat; omit to start a new one")},
       {"project", desktop_arg("string", "Absolute project path for a new chat")},
       {"agent", desktop_arg("string", "claude, codex, copilot, opencode, agy, kilo or acp:<id>")},
       {"prompt", desktop_arg("string")},
       {"worktree", desktop_arg("boolean", "Run a new chat in its own git worktree")}},
      {"prompt"});
}

Json tool_input_handoff() {
  return mcp_build_object_schema(
      {{"chat_id", desktop_arg("string")}, {"target_agent", desktop_arg("string")}, {"note", desktop_arg("string")}},
      {"chat_id", "target_agent"});
}

Json tool_input_approve_permission() {
  return mcp_build_object_schema({{"request_id", desktop_arg("string")},
                                  {"decision", {{"type", "string"}, {"enum", {"allow", "deny"}}}},
                                  {"reason", desktop_arg("string")},
                                  {"remember", desktop_arg("boolean", "Allow this tool again in this chat only")}},
                                 {"request_id", "decision"});
}

Json tool_input_list_automations() {
  return mcp_build_object_schema({{"project", desktop_arg("string")}}, {"project"});
}

Json tool_input_start_automation() {
  return mcp_build_object_schema({{"project", desktop_arg("string")}, {"automation_id", desktop_arg("string")}},
                                 {"project", "automation_id"});
}

Json tool_input_cancel_automation_run() {
  return mcp_build_object_schema({{"project", desktop_arg("string")}, {"run_id", desktop_arg("string")}},
                                 {"project", "run_id"});
}

// Both members are optional, so {} matches.
Json tool_input_get_receipts() {
  return mcp_build_object_schema({{"project", desktop_arg("string")}, {"limit", desktop_page_limit()}}, {});
}

// --- Argument schemas of the task-assistant tools -------------------------------

Json tool_input_run_task() {
  // Only task is required. The agent and brain overrides name their choices in prose only, so any
  // string passes the schema.
  return mcp_build_object_schema(
      {{"task", desktop_arg("string", "The task, one sentence")},
       {"project", desktop_arg("string", "Absolute project path; omit to let dot pick")},
       {"agent", desktop_arg("string", "Coding agent override: claude, codex, copilot, opencode, kilo")},
       {"brain", desktop_arg("string", "Planner override: claude, codex, copilot, kilo, opencode")},
       {"dry_run", desktop_arg("boolean", "Plan only, run nothing")}},
      {"task"});
}

Json tool_input_task_status() { return mcp_build_object_schema({{"task_id", desktop_arg("string")}}, {"task_id"}); }

Json tool_input_run_tests() {
  return mcp_build_object_schema({{"project", desktop_arg("string")}, {"command", desktop_arg("string")}}, {"project"});
}

Json tool_input_get_diff() {
  return mcp_build_object_schema({{"project", desktop_arg("string")}, {"task_id", desktop_arg("string")}},
                                 {"project", "task_id"});
}

// project is optional here, so {} matches, unlike memory_write, where facts is required.
Json tool_input_memory_read() { return mcp_build_object_schema({{"project", desktop_arg("string")}}, {}); }

// A fact is an object with a key and a value; further members are let
// through.
Json tool_input_memory_write() {
  // Built by hand rather than through mcp_build_object_schema, so it gets no additionalProperties
  // false. Every fact still needs both key and value.
  const Json fact = {{"type", "object"},
                     {"properties", {{"key", desktop_arg("string")}, {"value", desktop_arg("string")}}},
                     {"required", {"key", "value"}}};
  return mcp_build_object_schema({{"project", desktop_arg("string")}, {"facts", {{"type", "array"}, {"items", fact}}}},
                                 {"facts"});
}

}  // namespace qh
