#include "mcp_server/tools/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "json/writer.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"

namespace qh {
namespace {

std::string catalogue_test_compact(const nlohmann::json& value) {
  auto text = json_to_string(value);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

std::string catalogue_test_back_end(ToolBackEnd back_end) {
  switch (back_end) {
    case ToolBackEnd::Desktop: return "desktop";
    case ToolBackEnd::Assistant: return "assistant";
    case ToolBackEnd::Engine: return "engine";
  }
  return "?";
}

TEST(McpToolCatalogue, ToolsListIsTheGoldenFileByteForByte) {
  // The golden file is written out by hand from the tool tables
  // (tests/fixtures/mcp/make_tools_list.py), not by this program.
  const std::string golden = test::read_all(std::string(qh::test::fixtures_path()) + "/mcp/tools_list.json");
  ASSERT_FALSE(golden.empty());
  const std::string listed = catalogue_test_compact(mcp_tools_list_json());
  if (listed != golden) {
    const auto diff = std::mismatch(listed.begin(), listed.end(), golden.begin(), golden.end());
    const size_t at = static_cast<size_t>(diff.first - listed.begin());
    const size_t from = at < 120 ? 0 : at - 120;
    ADD_FAILURE() << "first difference at byte " << at << " of " << listed.size() << " (golden " << golden.size()
                  << ")\n  listed: ..." << listed.substr(from, 240) << "\n  golden: ..." << golden.substr(from, 240);
  }
}

struct CatalogueRow {
  int position;
  const char* name;
  const char* tool_class;
  const char* scope;      // what tools/call asks of the caller
  const char* back_end;   // who answers
  bool read_only;
  bool destructive;
  bool has_output;
};

// The catalogue in the order tools/list shows it.
const CatalogueRow kCatalogueRows[] = {
    {1, "list_projects", "read", "desktop:read", "desktop", true, false, false},
    {2, "list_chats", "read", "desktop:read", "desktop", true, false, false},
    {3, "chat_status", "read", "desktop:read", "desktop", true, false, false},
    {4, "get_transcript", "read", "desktop:read", "desktop", true, false, false},
    {5, "send_prompt", "write", "desktop:write", "desktop", false, false, false},
    {6, "stop_run", "write", "desktop:write", "desktop", false, true, false},
    {7, "handoff", "write", "desktop:write", "desktop", false, true, false},
    {8, "list_pending_approvals", "read", "desktop:read", "desktop", true, false, false},
    {9, "approve_permission", "approve", "desktop:approve", "desktop", false, true, false},
    {10, "list_automations", "read", "desktop:read", "desktop", true, false, false},
    {11, "start_automation", "write", "desktop:write", "desktop", false, false, false},
    {12, "cancel_automation_run", "write", "desktop:write", "desktop", false, true, false},
    {13, "get_receipts", "read", "desktop:read", "desktop", true, false, false},
    {14, "notify_test", "admin", "admin", "desktop", false, false, false},
    {15, "run_task", "execute", "desktop:execute", "assistant", false, false, false},
    {16, "task_status", "read", "desktop:read", "assistant", true, false, false},
    {17, "run_tests", "execute", "desktop:execute", "assistant", false, false, false},
    {18, "get_diff", "read", "desktop:read", "assistant", true, false, false},
    {19, "memory_read", "read", "desktop:read", "assistant", true, false, false},
    {20, "memory_write", "write", "desktop:write", "assistant", false, false, false},
    {21, "maint_run_task", "execute", "jobs:create", "engine", false, false, true},
    {22, "status", "read", "jobs:read", "engine", true, false, true},
    {23, "get_job", "read", "jobs:read", "engine", true, false, true},
    {24, "list_jobs", "read", "jobs:read", "engine", true, false, true},
    {25, "get_job_events", "read", "jobs:read", "engine", true, false, true},
    {26, "cancel_job", "execute", "jobs:cancel", "engine", false, true, true},
    {27, "retry_job", "execute", "jobs:retry", "engine", false, false, true},
    {28, "maint_handoff", "execute", "jobs:handoff", "engine", false, false, true},
    {29, "get_evidence", "read", "evidence:read", "engine", true, false, true},
    {30, "list_prs", "read", "pull_requests:read", "engine", true, false, true},
    {31, "list_providers", "read", "providers:read", "engine", true, false, true},
    {32, "get_provider_health", "read", "providers:read", "engine", true, false, true},
    {33, "get_repository_status", "read", "repositories:read", "engine", true, false, true},
};

TEST(McpToolCatalogue, HoldsTheToolsOfTheTableInItsOrder) {
  const auto& tools = mcp_build_tool_catalogue();
  ASSERT_EQ(tools.size(), std::size(kCatalogueRows));
  for (const CatalogueRow& row : kCatalogueRows) {
    const McpToolDef& tool = tools[static_cast<size_t>(row.position - 1)];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(tool.name, row.name);
    EXPECT_EQ(tool_class_name(tool.tool_class), row.tool_class);
    ASSERT_TRUE(tool.scope.has_value());
    EXPECT_EQ(scope_name(*tool.scope), row.scope);
    EXPECT_EQ(catalogue_test_back_end(tool.back_end), row.back_end);
    EXPECT_EQ(tool.read_only, row.read_only);
    EXPECT_EQ(tool.destructive, row.destructive);
    EXPECT_EQ(tool.output_schema.has_value(), row.has_output);
  }
}

TEST(McpToolCatalogue, NamesAreUniqueAndEveryToolHasTheHandlerItsBackEndRuns) {
  std::set<std::string_view> names;
  std::set<std::string_view> answered_locally;
  std::set<std::string_view> long_calls;
  for (const McpToolDef& tool : mcp_build_tool_catalogue()) {
    EXPECT_TRUE(names.insert(tool.name).second) << tool.name;
    // The host and the closed application's stand-in run the handler.
    if (tool.back_end != ToolBackEnd::Desktop) {
      EXPECT_NE(tool.run, nullptr) << tool.name;
    }
    if (tool.back_end == ToolBackEnd::Desktop && tool.run != nullptr) answered_locally.insert(tool.name);
    if (tool.long_call) long_calls.insert(tool.name);
  }
  // The desktop tools that have an answer while the application is closed;
  // the others are not_running.
  EXPECT_EQ(answered_locally, (std::set<std::string_view>{"list_projects", "list_chats", "chat_status",
                                                           "get_transcript", "list_automations", "start_automation",
                                                           "cancel_automation_run", "get_receipts"}));
  // The tools the application may take the long limit to answer.
  EXPECT_EQ(long_calls, (std::set<std::string_view>{"run_task", "run_tests", "get_diff"}));
}

TEST(McpToolCatalogue, LooksUpEveryToolByItsExactName) {
  const auto& tools = mcp_build_tool_catalogue();
  for (const CatalogueRow& row : kCatalogueRows) {
    const McpToolDef* found = mcp_find_tool(row.name);
    ASSERT_NE(found, nullptr) << row.name;
    // The one catalogue, not a copy built for the look-up.
    EXPECT_EQ(found, &tools[static_cast<size_t>(row.position - 1)]) << row.name;
  }
  for (const char* name : {"", "Get_job", "get_job ", " get_job", "get_jo", "get_jobs", "permission_prompt",
                           "request_approval"}) {
    EXPECT_EQ(mcp_find_tool(name), nullptr) << '"' << name << '"';
  }
}

TEST(McpToolCatalogue, AnnotationsRepeatTheTitleAndFlags) {
  const nlohmann::json listed = mcp_tools_list_json();
  ASSERT_EQ(listed.size(), 33u);
  for (const auto& tool : listed) {
    SCOPED_TRACE(tool.at("name").get<std::string>());
    const auto& annotations = tool.at("annotations");
    EXPECT_EQ(annotations.size(), 5u);
    EXPECT_EQ(annotations.at("title"), tool.at("title"));
    EXPECT_EQ(annotations.at("idempotentHint"), annotations.at("readOnlyHint"));
    EXPECT_EQ(annotations.at("openWorldHint"), false);
    const McpToolDef* def = mcp_find_tool(tool.at("name").get<std::string>());
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(annotations.at("readOnlyHint"), def->read_only);
    EXPECT_EQ(annotations.at("destructiveHint"), def->destructive);
    // Absent, never null, on the tools without an answer schema.
    EXPECT_EQ(tool.contains("outputSchema"), def->output_schema.has_value());
  }
}

TEST(McpToolCatalogue, ArgumentFreeToolsTakeOnlyAnEmptyObject) {
  for (const char* name : {"list_projects", "list_pending_approvals", "notify_test"}) {
    const McpToolDef* tool = mcp_find_tool(name);
    ASSERT_NE(tool, nullptr) << name;
    EXPECT_EQ(catalogue_test_compact(tool->input_schema), R"({"additionalProperties":false,"type":"object"})")
        << name;
  }
  // Nothing required: the array is there, empty.
  for (const char* name : {"list_chats", "get_receipts", "memory_read", "status", "list_jobs", "list_prs",
                           "list_providers"}) {
    const McpToolDef* tool = mcp_find_tool(name);
    ASSERT_NE(tool, nullptr) << name;
    ASSERT_TRUE(tool->input_schema.contains("required")) << name;
    EXPECT_EQ(tool->input_schema.at("required"), nlohmann::json::array()) << name;
  }
}

TEST(McpToolCatalogue, RetryAndHandoffAnnounceTheSameAnswer) {
  const McpToolDef* retry = mcp_find_tool("retry_job");
  const McpToolDef* handoff = mcp_find_tool("maint_handoff");
  ASSERT_TRUE(retry && handoff);
  ASSERT_TRUE(retry->output_schema && handoff->output_schema);
  EXPECT_EQ(*retry->output_schema, *handoff->output_schema);
  EXPECT_TRUE(retry->output_schema->at("properties").contains("deprecated"));
}

TEST(McpToolCatalogue, ListingKeepsCatalogueOrderForTheToolsKept) {
  const nlohmann::json engine_only =
      mcp_tools_list_json([](const McpToolDef& tool) { return tool.output_schema.has_value(); });
  std::vector<std::string> names;
  for (const auto& tool : engine_only) names.push_back(tool.at("name").get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"maint_run_task", "status", "get_job", "list_jobs", "get_job_events",
                                             "cancel_job", "retry_job", "maint_handoff", "get_evidence", "list_prs",
                                             "list_providers", "get_provider_health", "get_repository_status"}));
  EXPECT_EQ(mcp_tools_list_json([](const McpToolDef&) { return false; }), nlohmann::json::array());
}

TEST(McpToolCatalogue, ObjectSchemaKeepsTheRequiredOrderAndForbidsOtherArguments) {
  EXPECT_EQ(catalogue_test_compact(mcp_build_object_schema({{"b", {{"type", "string"}}}, {"a", {{"type", "integer"}}}},
                                                           {"b", "a"})),
            R"({"additionalProperties":false,"properties":{"a":{"type":"integer"},"b":{"type":"string"}},)"
            R"("required":["b","a"],"type":"object"})");
  EXPECT_EQ(catalogue_test_compact(mcp_build_object_schema(nlohmann::json::object(), {})),
            R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})");
}

TEST(McpToolCatalogue, ServerInformationAndProtocolVersions) {
  EXPECT_EQ(catalogue_test_compact(mcp_server_info_json()), R"({"name":"quillhart","version":"0.8.0"})");
  EXPECT_EQ(catalogue_test_compact(mcp_supported_versions_json()), R"(["2026-07-28","2025-11-25"])");
}

}  // namespace
}  // namespace qh
