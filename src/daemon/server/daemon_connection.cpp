/*
 * Serves one client connection of the daemon on the calling thread. daemon_handle_connection
 * admits only peers running as the daemon's effective uid and puts a receive limit on the hello.
 * It splits the socket into a duplicated read descriptor and a shared ConnectionWriter that owns
 * the original. Connection first requires a Hello with the daemon's token and protocol version and
 * then lifts the limit. It then loops: it reads requests, dispatches them to the registry handlers
 * and replies through the writer. Attach replays buffered output and hands the live stream to a
 * detached attach_run_writer thread that shares the writer; the Connection's destructor cancels
 * those threads' queues once reading stops.
 */
#include "daemon/server/daemon_connection.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/overload.h"
#include "core/text.h"
#include "core/unix_socket.h"
#include "daemon/server/attach_writer.h"
#include "daemon/server/daemon_handlers.h"
#include "daemon/sessions/binding_resolution.h"
#include "daemon/sessions/session_create.h"
#include "daemon/sessions/session_output.h"
#include "daemon/sessions/session_resume.h"
#include "logging/logging.h"
#include "platform/platform.h"

namespace qh {

namespace {

// The replay is written in pieces of about this size.
constexpr size_t kReplayWriteBytes = 262'144;

// Connection-level failures go to stderr; the client gets no reply for them.
void note_connection_ended(const AppError& error) {
  const std::string line = error_line("quillhart daemon", "connection ended: " + error.to_string()) + "\n";
  std::fputs(line.c_str(), stderr);
}

// Equal length and equal bytes, looking at every byte whatever differs.
bool token_matches(const std::string& expected, const std::string& given) {
  // Different lengths return at once. Otherwise every byte pair is XORed into diff, so the loop
  // does the same work wherever the first difference lies.
  if (expected.size() != given.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    diff |= static_cast<unsigned char>(expected[i] ^ given[i]);
  }
  return diff == 0;
}

// What one handled request means for the connection.
enum class After { Continue, End };

class Connection {
 public:
  Connection(std::shared_ptr<DaemonState> state, std::shared_ptr<ConnectionWriter> writer, int read_fd)
      : state_(std::move(state)), writer_(std::move(writer)), reader_(read_fd) {}

  ~Connection() {
    // The reading side is over: the attached writers have nobody to serve.
    for (SubscriberCancel& cancel : writers_) cancel.cancel();
  }

  // The hello; true when the connection is accepted. One deadline bounds
  // the whole hello: a client that trickles a byte now and then cannot keep
  // the connection and its thread past it.
  bool authenticate() {
    reader_.set_deadline(std::chrono::steady_clock::now() + kDaemonHelloWait);
    auto first = daemon_read_request(reader_);
    reader_.set_deadline(std::nullopt);
    const request::Hello* hello = nullptr;
    // A read error, an end of stream or any first request other than Hello leaves hello null and
    // gets the unauthorized reply.
    if (first.ok() && first->has_value()) hello = std::get_if<request::Hello>(&**first);
    // The token is checked before the version, so a client with a wrong token is told only that it
    // is unauthorized.
    if (!hello || !token_matches(state_->token, hello->token)) {
      (void)daemon_write_event(*writer_, response_error(AppError::from_daemon(DaemonError::unauthorized())));
      return false;
    }
    if (hello->version != kDaemonProtocolVersion) {
      const DaemonError mismatch = DaemonError::version_mismatch(kDaemonProtocolVersion);
      (void)daemon_write_event(*writer_, response_error(AppError::from_daemon(mismatch)));
      return false;
    }
    // The receive limit set for the hello is lifted only after a valid hello, so an authenticated
    // client may stay idle. Ok is sent only if lifting the limit succeeded.
    Status cleared = socket_set_receive_limit(writer_->fd(), std::nullopt);
    if (cleared.ok()) cleared = daemon_write_event(*writer_, response::Ok{});
    if (!cleared.ok()) {
      note_connection_ended(cleared.error());
      return false;
    }
    return true;
  }

  void serve() {
    for (;;) {
      auto next = daemon_read_request(reader_);
      if (!next.ok()) {
        note_connection_ended(next.error());
        return;
      }
      // An empty request is the client's end of stream, and the connection ends without a note.
      if (!next->has_value()) return;
      auto after = handle(**next);
      if (!after.ok()) {
        note_connection_ended(after.error());
        return;
      }
      // Only Detach and Shutdown return End.
      if (*after == After::End) return;
    }
  }

 private:
  // Writes a reply; a failed write ends the connection.
  Result<After> reply(const Response& response, After after = After::Continue) {
    QH_TRY_STATUS(daemon_write_event(*writer_, response));
    return after;
  }

  // A handler's failure is a reply, never a reason to close.
  Result<After> reply_status(const Status& status, std::optional<Response> on_success) {
    // An empty on_success means no reply at all on success: Input and Resize are answered only
    // when they fail.
    if (!status.ok()) return reply(response_error(status.error()));
    if (on_success) return reply(*on_success);
    return After::Continue;
  }

  template <typename T>
  Result<After> reply_result(Result<T> result, const std::function<Response(T)>& make) {
    if (!result.ok()) return reply(response_error(result.error()));
    return reply(make(std::move(result).value()));
  }

  Result<After> attach(const request::Attach& req) {
    auto found = daemon_lookup_session(*state_->registry, req.session_id);
    if (!found.ok()) return reply(response_error(found.error()));
    SessionSubscription sub = session_subscribe(**found, req.from_seq);
    const RingReplay& replay = sub.replay;
    std::optional<SeqGap> gap;
    // A gap means the requested from_seq is older than what the ring still holds; the reply
    // carries both positions so the client can see which bytes were lost.
    if (replay.gap) gap = SeqGap{replay.from, replay.first_seq};
    std::string frames = *response_to_json(response::Attached{gap, replay.next_seq});
    frames += '\n';
    for (const OutputChunk& chunk : replay.chunks) {
      append_output_frame(frames, chunk.start_seq, chunk.bytes);
      // Frames are flushed whenever the batch reaches kReplayWriteBytes, so a long replay is never
      // built whole in memory. For example, 1 MiB of replay goes out as about four writes, plus a
      // final one with the Live marker.
      if (frames.size() >= kReplayWriteBytes) {
        QH_TRY_STATUS(daemon_write_frames(*writer_, frames));
        frames.clear();
      }
    }
    // Live ends the replay; everything after it comes from the writer thread.
    frames += *response_to_json(response::Live{});
    frames += '\n';
    QH_TRY_STATUS(daemon_write_frames(*writer_, frames));
    // No receiver means the session has already exited. The client gets Exited with its code, and
    // the connection stays open for more requests.
    if (!sub.receiver) return reply(response::Exited{sub.exit_code});
    // The canceller is kept before the thread starts, so the destructor can stop this writer once
    // reading ends.
    writers_.push_back(sub.receiver->canceller());
    try {
      // The thread holds its own reference to the writer and starts at the replay's next_seq, the
      // first position it has not yet sent.
      std::thread(attach_run_writer, std::move(*sub.receiver), writer_, replay.next_seq).detach();
    } catch (const std::system_error& e) {
      return AppError(e.what()).context("could not start the attached client's writer");
    }
    return After::Continue;
  }

  Result<After> shutdown() {
    // The flag is set before the wake-up connection below, so the accept loop finds it set when
    // accept returns.
    state_->shutting_down.store(true, std::memory_order_release);
    // The daemon goes whether or not the answer reaches the stop: one that
    // gave up waiting (a daemon paused for a while) has closed its end.
    if (Status answered = daemon_write_event(*writer_, response::Ok{}); !answered.ok()) {
      log_record(LogLevel::Debug, "the answer to shutdown was not delivered: " + answered.error().to_string());
    }
    // The accept loop looks at the flag when accept returns: wake it.
    auto wake = unix_stream_connect(state_->paths.socket);
    if (!wake.ok()) log_record(LogLevel::Debug, "could not wake the accept loop: " + wake.error().to_string());
    return After::End;
  }

  Result<After> handle(const Request& request) {
    SessionRegistry& registry = *state_->registry;
    using InfoFn = std::function<Response(SessionInfo)>;
    using BindingFn = std::function<Response(ProviderSessionBindingSnapshot)>;
    // Build the replies for handlers that return a session's info or binding.
    const InfoFn created = [](SessionInfo info) { return Response(response::Created{std::move(info)}); };
    const BindingFn binding = [](ProviderSessionBindingSnapshot b) { return Response(response::Binding{std::move(b)}); };
    return std::visit(
        Overload{
            [&](const request::Hello&) { return reply(response::Ok{}); },
            [&](const request::Create& r) { return reply_result(daemon_create_handler(registry, r.spec), created); },
            [&](const request::CreatePrepared& r) {
              return reply_result(daemon_create_prepared_handler(registry, r.spec, r.launch), created);
            },
            [&](const request::ResolveBinding& r) {
              return reply_result(daemon_resolve_binding_handler(registry, r.session_id), binding);
            },
            [&](const request::Binding& r) {
              return reply_result(daemon_binding_handler(registry, r.session_id), binding);
            },
            [&](const request::Resume& r) {
              return reply_result(daemon_resume_handler(registry, r.session_id, r.cols, r.rows), created);
            },
            [&](const request::List&) { return reply(response::Sessions{daemon_list_handler(registry)}); },
            [&](const request::Attach& r) { return attach(r); },
            [&](const request::Input& r) {
              return reply_status(daemon_input_handler(registry, r.session_id, r.data), std::nullopt);
            },
            [&](const request::SendInput& r) {
              return reply_status(daemon_input_handler(registry, r.session_id, r.data), response::Ok{});
            },
            [&](const request::Resize& r) {
              return reply_status(daemon_resize_handler(registry, r.session_id, r.cols, r.rows), std::nullopt);
            },
            [&](const request::Detach&) { return reply(response::Ok{}, After::End); },
            [&](const request::Terminate& r) {
              return reply_status(daemon_terminate_handler(registry, r.session_id), response::Ok{});
            },
            [&](const request::Forget& r) {
              return reply_status(daemon_forget_handler(registry, r.session_id), response::Ok{});
            },
            [&](const request::Shutdown&) { return shutdown(); },
        },
        request);
  }

  std::shared_ptr<DaemonState> state_;
  std::shared_ptr<ConnectionWriter> writer_;
  FrameReader reader_;
  // Cancellers for the attach writer threads started on this connection.
  std::vector<SubscriberCancel> writers_;
};

}  // namespace

// A missing frame means end of stream and comes back as an empty optional, not as an error.
Result<std::optional<Request>> daemon_read_request(FrameReader& reader) {
  QH_TRY_ASSIGN(frame, reader.read_frame());
  if (!frame) return std::optional<Request>();
  QH_TRY_ASSIGN(request, deserialize_daemon_request(*frame));
  return std::optional<Request>(std::move(request));
}

void daemon_handle_connection(std::shared_ptr<DaemonState> state, UniqueFd connection) {
  auto peer = platform::peer_credentials(connection.get());
  // The peer must run as the daemon's effective uid; any other peer is closed with only a debug
  // log and gets no reply.
  if (!peer.ok() || peer->uid != static_cast<uint32_t>(::geteuid())) {
    log_record(LogLevel::Debug, "closed a connection of another user");
    return;
  }
  // A receive limit of kDaemonHelloWait stays on the socket until authenticate has accepted the
  // hello.
  if (Status limited = socket_set_receive_limit(connection.get(), kDaemonHelloWait); !limited.ok()) {
    note_connection_ended(limited.error());
    return;
  }
  // The read side is a close-on-exec duplicate numbered 3 or above. It is declared before conn, so
  // it is closed only after the Connection that reads from it has been destroyed.
  UniqueFd read_side(::fcntl(connection.get(), F_DUPFD_CLOEXEC, 3));
  if (!read_side) {
    note_connection_ended(AppError::from_errno(errno));
    return;
  }
  // The writer owns the original descriptor. It is shared because detached attach writer threads
  // also hold it, and they may outlive this function.
  auto writer = std::make_shared<ConnectionWriter>(std::move(connection));
  Connection conn(std::move(state), std::move(writer), read_side.get());
  if (!conn.authenticate()) return;
  conn.serve();
}

}  // namespace qh
