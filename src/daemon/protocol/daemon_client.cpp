/*
 * Implements the daemon client. daemon_connect reads the token, connects, duplicates the socket
 * for a buffered reader and exchanges the hello. Every later call writes one request frame and
 * reads exactly one response, turning any reply other than the expected one into an AppError
 * through daemon_error_from_response. Reads wait without bound unless a deadline is set around one
 * read, or the socket's receive limit runs out, which read_failure reports as ETIMEDOUT.
 */
#include "daemon/protocol/daemon_client.h"

#include <fcntl.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "core/files.h"
#include "core/hash.h"
#include "core/overload.h"
#include "core/text.h"
#include "logging/logging.h"

namespace qh {

namespace {

// A token file is 64 characters; anything far larger is not one.
constexpr size_t kTokenMaxBytes = 4096;

// The start of the daemon's version-mismatch message: daemon_error_from_response matches it, and
// mismatch_version reads the number that follows it.
constexpr std::string_view kVersionPrefix = "daemon speaks protocol v";

AppError not_running(std::string_view why) {
  log_record(LogLevel::Debug, fmt::format("daemon not reachable: {}", why));
  return AppError::from_daemon(DaemonError::not_running());
}

// A receive limit that ran out reads as "would block"; it is reported as the
// time-out it is.
AppError read_failure(AppError err) {
  // A receive limit that expires makes the read fail with EAGAIN. It becomes ETIMEDOUT, which
  // daemon_connect_found_none counts as no daemon answering.
  if (err.os_error() == EAGAIN || err.os_error() == EWOULDBLOCK) return AppError::from_errno(ETIMEDOUT);
  return err;
}

// The daemon's version in "daemon speaks protocol v{N}, ...".
std::optional<uint32_t> mismatch_version(std::string_view message) {
  // The caller has already checked the prefix. Example: "daemon speaks protocol v3, ..." is cut at
  // the first comma to "3", giving 3. Without a comma the whole rest is parsed. A value above
  // 4294967295, or a failed parse, gives nullopt, and the caller then falls back to Remote.
  std::string_view rest = message.substr(kVersionPrefix.size());
  rest = rest.substr(0, rest.find(','));
  const auto n = parse_u64_decimal(rest);
  if (!n || *n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

}  // namespace

Status DaemonClient::write_request(const Request& request) { return daemon_write_request(socket_.get(), request); }

Result<std::string> daemon_read_token(const std::filesystem::path& token_path) {
  auto text = read_file_limited(token_path, kTokenMaxBytes);
  if (!text.ok()) return std::move(text).error().context(fmt::format("could not read {}", display_path(token_path)));
  // Surrounding white space, such as a trailing line feed, is trimmed so that the hello carries
  // only the token itself.
  return std::string(trim(*text));
}

Result<DaemonClient> daemon_connect(const DaemonPaths& paths) {
  auto token = daemon_read_token(paths.token);
  // Any token failure is reported as NotRunning; its reason is only logged at debug level.
  if (!token.ok()) return not_running(token.error().to_string());
  auto socket = unix_stream_connect(paths.socket);
  if (!socket.ok()) {
    return not_running(fmt::format("could not connect to {}: {}", display_path(paths.socket),
                                   socket.error().to_string()));
  }
  // The deadline is taken before the duplicate and the hello write, so kDaemonHelloLimit bounds
  // the whole handshake from this point.
  const auto hello_deadline = std::chrono::steady_clock::now() + kDaemonHelloLimit;
  // F_DUPFD_CLOEXEC with a minimum of 3 gives a close-on-exec duplicate that is never a standard
  // stream. The reader buffers over it, while writes use the original socket.
  const int dup = ::fcntl(socket->get(), F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return AppError::from_errno(errno);
  DaemonClient client(std::move(socket).value(), UniqueFd(dup));

  QH_TRY_STATUS(client.write_request(request::Hello{std::move(token).value(), kDaemonProtocolVersion}));
  QH_TRY_ASSIGN(reply, daemon_read_response_by(client, hello_deadline));
  // Only `ok` accepts the hello; an error reply for a wrong token or version becomes the matching
  // AppError.
  if (!std::holds_alternative<response::Ok>(reply)) return daemon_error_from_response(reply);
  return client;
}

bool daemon_connect_found_none(const AppError& error) {
  if (error.is_daemon_error(DaemonError::Kind::NotRunning)) return true;
  // FrameStreamEnded covers both a stream that ended before any byte and one that ended inside a
  // line.
  if (error.payload<FrameStreamEnded>() != nullptr) return true;
  switch (error.os_error()) {
    case ECONNRESET:
    case EPIPE:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

Result<Response> daemon_read_response(DaemonClient& client) {
  auto frame = client.reader().read_frame();
  if (!frame.ok()) return read_failure(std::move(frame).error());
  // No byte before the end of the stream means the peer closed between responses.
  if (!frame->has_value()) return AppError("daemon closed the connection").with_payload(FrameStreamEnded{});
  return response_from_json(**frame);
}

Result<Response> daemon_read_response_by(DaemonClient& client, std::chrono::steady_clock::time_point deadline) {
  client.reader().set_deadline(deadline);
  auto response = daemon_read_response(client);
  // The deadline is cleared whether the read succeeded or failed, so it never carries over into
  // later reads.
  client.reader().set_deadline(std::nullopt);
  return response;
}

namespace {

Result<SessionInfo> expect_created(DaemonClient& client, const Request& request) {
  QH_TRY_STATUS(client.write_request(request));
  QH_TRY_ASSIGN(reply, daemon_read_response(client));
  if (auto* created = std::get_if<response::Created>(&reply)) return std::move(created->session);
  return daemon_error_from_response(reply);
}

}  // namespace

Result<SessionInfo> daemon_create_session(DaemonClient& client, const SessionSpec& spec) {
  return expect_created(client, request::Create{spec});
}

Result<SessionInfo> daemon_resume_session(DaemonClient& client, std::string_view session_id, uint16_t cols,
                                          uint16_t rows) {
  return expect_created(client, request::Resume{std::string(session_id), cols, rows});
}

AppError daemon_error_from_response(const Response& response) {
  const auto* error = std::get_if<response::Error>(&response);
  if (!error) return AppError("unexpected daemon response: " + response_debug(response));
  // Unauthorized is recognized by an exact match with its display text. A version mismatch is
  // recognized by its prefix, and only when its number parses; otherwise the message stays Remote.
  if (error->message == DaemonError::unauthorized().display()) {
    return AppError::from_daemon(DaemonError::unauthorized());
  }
  if (error->message.starts_with(kVersionPrefix)) {
    if (auto version = mismatch_version(error->message)) {
      return AppError::from_daemon(DaemonError::version_mismatch(*version));
    }
  }
  return AppError::from_daemon(DaemonError::remote(error->message));
}

namespace {

Status expect_ok(DaemonClient& client, const Request& request,
                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  QH_TRY_STATUS(client.write_request(request));
  QH_TRY_ASSIGN(reply, deadline ? daemon_read_response_by(client, *deadline) : daemon_read_response(client));
  if (std::holds_alternative<response::Ok>(reply)) return ok_status();
  return daemon_error_from_response(reply);
}

}  // namespace

Status daemon_request_expect_ok(DaemonClient& client, const Request& request) {
  return expect_ok(client, request, std::nullopt);
}

Status daemon_request_expect_ok_by(DaemonClient& client, const Request& request,
                                   std::chrono::steady_clock::time_point deadline) {
  return expect_ok(client, request, deadline);
}

Result<std::vector<SessionInfo>> daemon_list_sessions(DaemonClient& client) {
  QH_TRY_STATUS(client.write_request(request::List{}));
  QH_TRY_ASSIGN(reply, daemon_read_response(client));
  if (auto* sessions = std::get_if<response::Sessions>(&reply)) return std::move(sessions->sessions);
  return daemon_error_from_response(reply);
}

Result<ProviderSessionBindingSnapshot> daemon_resolve_binding(DaemonClient& client, std::string_view session_id) {
  QH_TRY_STATUS(client.write_request(request::ResolveBinding{std::string(session_id)}));
  QH_TRY_ASSIGN(reply, daemon_read_response(client));
  if (auto* binding = std::get_if<response::Binding>(&reply)) return std::move(binding->binding);
  return daemon_error_from_response(reply);
}

Status daemon_send_input_timed(DaemonClient& client, std::string_view session_id, std::string_view bytes) {
  const int fd = client.socket_fd();
  // Both old limits are read first, so if either read fails nothing has been changed yet.
  QH_TRY_ASSIGN(old_receive, socket_receive_limit(fd));
  QH_TRY_ASSIGN(old_send, socket_send_limit(fd));
  Status exchange = socket_set_receive_limit(fd, kDaemonSendInputLimit);
  if (exchange.ok()) exchange = socket_set_send_limit(fd, kDaemonSendInputLimit);
  if (exchange.ok()) {
    exchange = daemon_request_expect_ok(client, request::SendInput{std::string(session_id), base64_encode(bytes)});
  }
  // Both limits are restored even when setting them or the exchange failed. If setting the receive
  // limit failed, the send limit was never changed, and restoring it writes back its own old
  // value.
  Status receive_restored = socket_set_receive_limit(fd, old_receive);
  Status send_restored = socket_set_send_limit(fd, old_send);
  // The first failure wins: the exchange, then restoring the receive limit, then restoring the
  // send limit.
  if (!exchange.ok()) return exchange;
  if (!receive_restored.ok()) return receive_restored;
  return send_restored;
}

}  // namespace qh
