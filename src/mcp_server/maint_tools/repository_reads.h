#pragma once
// The repositories enrolled on this machine as the engine tools read them,
// and the tools list_prs and get_repository_status.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mcp_server/maint_tools/context.h"
#include "mcp_server/principal.h"

namespace qh {

// The policy's repository name of each entry of `<home>/maintenance` whose
// policy parses, in listing order (none when it cannot be listed).
std::vector<std::string> enrolled_repository_names(const std::filesystem::path& maintenance_dir);
// The enrolled name as the policy writes it, or `repo` unchanged.
std::string resolve_repository_name(const std::filesystem::path& data_home, std::string_view repo);

EngineResult engine_list_prs(const McpToolCall& call);
EngineResult engine_repository_status(const McpToolCall& call);

}  // namespace qh
