#pragma once
// `quillhart mcp` over standard input and output: one JSON-RPC message per
// line in, one compact answer per line out, strictly in turn.

#include <cstddef>

#include "base/result.h"
#include "mcp_server/rpc/session.h"

namespace qh {

// The longest input line read; a longer one is skipped and answered -32700.
inline constexpr size_t kMcpStdioMaxLine = size_t{64} << 20;

// Serves messages from `in_fd` until its end (success). Input that is not
// UTF-8, and any read or write failure, end it with that error.
Status mcp_stdio_serve(int in_fd, int out_fd, RpcSession& session, size_t max_line = kMcpStdioMaxLine);

}  // namespace qh
