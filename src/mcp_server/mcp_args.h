#pragma once

namespace qh {

// The decoded `quillhart mcp` command line. The arguments of `mcp` are not
// part of this build yet, so it carries nothing.
struct McpArgs {};

}  // namespace qh
