#pragma once
// The client side of the session daemon's socket: connect, prove the token,
// send requests and read one response per request. Failures are AppErrors;
// those that are protocol errors carry their DaemonError (NotRunning,
// Unauthorized, VersionMismatch, FrameTooLarge, Remote), which callers test
// with AppError::is_daemon_error.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/unique_fd.h"
#include "core/unix_socket.h"
#include "daemon/protocol/daemon_paths.h"
#include "daemon/protocol/frame.h"
#include "daemon/protocol/provider_binding.h"
#include "daemon/protocol/request.h"
#include "daemon/protocol/response.h"
#include "daemon/protocol/session_types.h"

namespace qh {

// How long the handshake may wait for the daemon's answer.
inline constexpr std::chrono::seconds kDaemonHelloLimit{5};

// One proven connection. Reads go through an 8 KiB buffer over a duplicate
// of the socket (close-on-exec, numbered 3 or above); writes use the socket
// itself. Dropping the client closes both. Used by one thread at a time.
class DaemonClient {
 public:
  DaemonClient(UniqueFd socket, UniqueFd read_side)
      : socket_(std::move(socket)), read_side_(std::move(read_side)), reader_(read_side_.get()) {}
  DaemonClient(DaemonClient&&) noexcept = default;
  DaemonClient& operator=(DaemonClient&&) noexcept = default;

  // The socket itself, for its time limits.
  int socket_fd() const { return socket_.get(); }
  // Sends one request frame.
  Status write_request(const Request& request);
  FrameReader& reader() { return reader_; }

 private:
  UniqueFd socket_;
  UniqueFd read_side_;
  FrameReader reader_;
};

// The token file's contents with surrounding white space removed; a failure
// is "could not read {path}" with the system's reason.
Result<std::string> daemon_read_token(const std::filesystem::path& token_path);

// Reads the token, connects to the socket and says hello with this build's
// protocol version, reading the answer by kDaemonHelloLimit from now
// (daemon_read_response_by). No token or nobody listening: NotRunning. A
// refused hello comes back through daemon_error_from_response
// (Unauthorized, VersionMismatch, ...). Once connected, reads wait without a
// time limit until a caller sets one.
Result<DaemonClient> daemon_connect(const DaemonPaths& paths);

// Whether a failed daemon_connect means that no daemon answers: NotRunning,
// or a connection that ended before the hello's answer (reset by the peer,
// end of the stream, a broken pipe, the time-out), as when a daemon that has
// just died still holds its socket open for a moment. An answer, even a
// refusal (Unauthorized, VersionMismatch, any other error reply, a reply
// that cannot be read), means that something answers; so does any other
// failure.
bool daemon_connect_found_none(const AppError& error);

// Reads one response (at most 1 MiB with its line feed). Errors: "daemon
// closed the connection" when the stream ends before any byte; "unexpected
// end of file" inside a line (both carry FrameStreamEnded); FrameTooLarge; the system's time-out error
// when a receive limit runs out; the parser's error for a bad line.
Result<Response> daemon_read_response(DaemonClient& client);
// daemon_read_response, ending at `deadline` however many pieces the
// response comes in: past it, the time-out error (ETIMEDOUT). Later reads
// wait without this bound again.
Result<Response> daemon_read_response_by(DaemonClient& client, std::chrono::steady_clock::time_point deadline);

// The error for a reply the caller did not expect: an `error` reply becomes
// Unauthorized, VersionMismatch (the daemon's version) or Remote; any other
// reply "unexpected daemon response: {diagnostic form}".
AppError daemon_error_from_response(const Response& response);

// Sends `create` with the spec and expects `created`: the new session.
Result<SessionInfo> daemon_create_session(DaemonClient& client, const SessionSpec& spec);
// Sends `resume` for an ended session and expects `created`: the new session.
Result<SessionInfo> daemon_resume_session(DaemonClient& client, std::string_view session_id, uint16_t cols,
                                          uint16_t rows);

// Sends a request and expects `ok`.
Status daemon_request_expect_ok(DaemonClient& client, const Request& request);
// The same, with the answer read by `deadline` (daemon_read_response_by).
Status daemon_request_expect_ok_by(DaemonClient& client, const Request& request,
                                   std::chrono::steady_clock::time_point deadline);
// Sends `list` and expects `sessions`.
Result<std::vector<SessionInfo>> daemon_list_sessions(DaemonClient& client);

// Sends `resolveBinding` for a session and expects `binding`: the binding as
// the daemon holds it after trying once more to identify its native session.
Result<ProviderSessionBindingSnapshot> daemon_resolve_binding(DaemonClient& client, std::string_view session_id);

// How long `sendInput` may wait to be sent and to be answered.
inline constexpr std::chrono::seconds kDaemonSendInputLimit{5};

// Sends `sendInput` with the bytes and expects `ok`, with the socket's send
// and receive limits set to kDaemonSendInputLimit for this exchange and
// restored afterwards. The first failure wins: the exchange, restoring the
// receive limit, restoring the send limit.
Status daemon_send_input_timed(DaemonClient& client, std::string_view session_id, std::string_view bytes);

}  // namespace qh
