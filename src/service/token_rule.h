#pragma once

#include <string_view>

namespace qh {

// True when the token, once trimmed, still holds white space: the MCP
// server refuses such a QUILLHART_MCP_TOKEN at start-up.
bool token_holds_inner_white_space(std::string_view token);

}  // namespace qh
