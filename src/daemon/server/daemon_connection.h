#pragma once
// One client connection of the session daemon, from the peer check to the
// close: the same user only, a hello with the token and this protocol
// version within five seconds, then requests one at a time, each answered
// (or, for `input` and `resize`, answered only when it fails). Attaching
// starts a writer thread that streams the session's output on the same
// connection; it ends with the connection's reading side.

#include <memory>
#include <optional>

#include "base/result.h"
#include "core/unique_fd.h"
#include "daemon/server/daemon_state.h"
#include "daemon/protocol/frame.h"
#include "daemon/protocol/request.h"

namespace qh {

// How long a new connection may take to say hello.
inline constexpr std::chrono::seconds kDaemonHelloWait{5};

// One request: nothing when the peer closed before sending a byte of one;
// errors for a line cut short, one without a line feed within the frame
// limit, and one that is not a request.
Result<std::optional<Request>> daemon_read_request(FrameReader& reader);

// Serves one accepted connection until it ends. A connection that ends by
// an error (a failed step, an unreadable request, a reply that cannot be
// written) writes "quillhart daemon: connection ended: {}" to standard
// error; a peer of another user is closed without a byte.
void daemon_handle_connection(std::shared_ptr<DaemonState> state, UniqueFd connection);

}  // namespace qh
