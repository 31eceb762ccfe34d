#pragma once
// `quillhart mcp serve`: the checks before listening, the listener, a fixed
// pool of workers behind a bounded queue, and the shared accept loop, which
// answers 503 at once when the queue is full and ends on a termination
// signal.

#include <memory>

#include "base/result.h"
#include "core/command_context.h"
#include "mcp_server/http/serve_state.h"
#include "mcp_server/mcp_args.h"

namespace qh {

// The state of a server from its arguments, with the authentication store
// of `auth_dir` opened and at least one credential able to authenticate.
// Also removes QUILLHART_MCP_TOKEN from the environment. The first failed
// check is the error.
Result<std::unique_ptr<McpServeState>> mcp_serve_state_new(const McpArgs& args, const ServeArgs& serve,
                                                           const std::filesystem::path& auth_dir);

// "--cors-origin must be scheme://host[:port] with no path, not {}" for a
// value that is not an http or https origin; nothing otherwise.
Status check_cors_origin(std::string_view origin);

// Runs the server until SIGTERM, SIGINT or SIGHUP arrives, then takes the
// connections already waiting in the listener's backlog (answering 503 when
// the queue is full) and nothing new after them, lets the workers finish the
// connections they serve and every one still queued, joins them and
// succeeds; an error when it cannot start.
Status mcp_serve_run(const McpArgs& args, const ServeArgs& serve, CommandContext& ctx);

}  // namespace qh
