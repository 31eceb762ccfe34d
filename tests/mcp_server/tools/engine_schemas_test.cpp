/*
 * Checks the JSON schema builders behind the engine's MCP tools. Input schemas forbid unknown keys
 * and put their own tenant_id string in place of a caller's property of that name. Output schemas
 * turn key lists into anyOf alternatives, with an error alternative added. Job schemas come in a
 * list form and a full form. The state, provider and agent name lists must agree with the
 * job-state parser, the provider drivers and the agent name mapping.
 */
#include "mcp_server/tools/tool_schemas.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "adapters/agent_kind.h"
#include "maintenance/job_store/job_model.h"
#include "provider_driver/provider_driver.h"

namespace qh {
namespace {

TEST(McpEngineSchemas, InputSchemaAddsTheTenantAssertionOverAnyOfThatName) {
  const nlohmann::json schema =
      engine_input_schema({{"repo", engine_repo_property()}, {"tenant_id", {{"type", "integer"}}}}, {"repo"});
  EXPECT_EQ(schema.at("required"), nlohmann::json::array({"repo"}));
  EXPECT_EQ(schema.at("additionalProperties"), false);
  const auto& tenant = schema.at("properties").at("tenant_id");
  EXPECT_EQ(tenant.at("type"), "string");
  // The pattern takes 1 to 64 characters from lowercase letters, digits, dot, underscore and
  // hyphen: "acme-api" matches, while "Acme" and an empty string do not.
  EXPECT_EQ(tenant.at("pattern"), "^[a-z0-9._-]{1,64}$");
  EXPECT_EQ(schema.at("properties").at("repo"), engine_repo_property());
}

TEST(McpEngineSchemas, OutputSchemaEndsEveryAlternativeListWithTheError) {
  const nlohmann::json schema = engine_output_schema(
      {{"job", {{"type", "object"}}}, {"jobs", {{"type", "array"}}}, {"error", {{"type", "string"}}}},
      {{"jobs", "job"}, {"job"}});
  // Each list becomes {"required": list} in the order given, so {"jobs","job"} and {"job"} come
  // first and the error alternative third.
  EXPECT_EQ(schema.at("anyOf"),
            nlohmann::json::parse(R"([{"required":["jobs","job"]},{"required":["job"]},{"required":["error"]}])"));
  EXPECT_EQ(schema.at("properties").at("error"), engine_error_schema());
  // With no top-level required list, the anyOf alternatives alone decide which keys an answer must
  // have.
  EXPECT_FALSE(schema.contains("required"));
  EXPECT_FALSE(schema.contains("additionalProperties"));
}

TEST(McpEngineSchemas, JobInListFormAndInFull) {
  const nlohmann::json summary = engine_job_properties(false);
  const nlohmann::json detail = engine_job_properties(true);
  // 17 plus the 7 names below gives 24: the full form is the list form plus exactly those
  // properties, and each shared property is unchanged.
  EXPECT_EQ(summary.size(), 17u);
  EXPECT_EQ(detail.size(), 24u);
  for (const auto& [key, value] : summary.items()) EXPECT_EQ(detail.at(key), value) << key;
  for (const char* only_in_full : {"branch", "head_sha", "policy_revision", "summary", "attempts", "handoffs",
                                   "checks"}) {
    EXPECT_FALSE(summary.contains(only_in_full)) << only_in_full;
  }
  EXPECT_EQ(engine_job_summary_schema().at("required").size(), 6u);
  EXPECT_EQ(engine_job_detail_schema().at("required").back(), "poll_after_ms");
}

TEST(McpEngineSchemas, StateEnumerationIsEveryJobStateInOrder) {
  const nlohmann::json names = engine_job_state_names();
  ASSERT_EQ(names.size(), kAllJobStates.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const auto parsed = job_state_parse(names[i].get<std::string>());
    ASSERT_TRUE(parsed.has_value()) << names[i];
    // The name at position i parses to the state whose number is i, so the enumeration follows the
    // state numbering.
    EXPECT_EQ(static_cast<size_t>(*parsed), i) << names[i];
  }
  EXPECT_EQ(engine_job_properties(false).at("state").at("enum"), names);
}

TEST(McpEngineSchemas, EngineProvidersAreTheAgentsWithADriver) {
  const std::vector<std::string> names = engine_provider_names();
  EXPECT_EQ(names, (std::vector<std::string>{"claude", "codex"}));
  for (AgentKind agent : kAllAgents) {
    const bool listed = std::find(names.begin(), names.end(), agent_kind_name(agent)) != names.end();
    // An agent is listed exactly when provider_driver_for returns a driver for it, which here
    // holds only for claude and codex.
    EXPECT_EQ(listed, provider_driver_for(agent) != nullptr) << agent_kind_name(agent);
  }
  EXPECT_EQ(engine_provider_order_property().at("items").at("enum"), nlohmann::json(names));
}

TEST(McpEngineSchemas, AgentNamesFollowTheGivenAgents) {
  EXPECT_TRUE(agent_kinds_to_names({}).empty());
  const std::vector<AgentKind> some = {AgentKind::Hermes, AgentKind::Agy};
  // Names keep the order of the given agents, not that of kAllAgents, and each name maps back to
  // its agent.
  EXPECT_EQ(agent_kinds_to_names(some), (std::vector<std::string>{"hermes", "agy"}));
  const std::vector<std::string> all = agent_kinds_to_names(kAllAgents);
  ASSERT_EQ(all.size(), kAllAgents.size());
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(agent_kind_from_name(all[i]), kAllAgents[i]) << all[i];
}

}  // namespace
}  // namespace qh
