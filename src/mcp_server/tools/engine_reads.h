#pragma once
// The engine's read tools: a job's evidence, the engine's open pull
// requests, the providers and their health, and a repository's enrollment.

#include <vector>

#include "mcp_server/tools/catalogue.h"

namespace qh {

// get_evidence, list_prs, list_providers, get_provider_health,
// get_repository_status: the order `tools/list` shows them in.
std::vector<McpToolDef> engine_read_tool_definitions();

}  // namespace qh
