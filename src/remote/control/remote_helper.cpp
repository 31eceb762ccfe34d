/*
 * Serves one remote-control request on the host and writes one reply line. remote_helper_run reads
 * a single newline-terminated line, parses it and hands it to answer_request, which validates it,
 * resolves the project folder and routes it. requestStatus is answered from the receipt store
 * alone, read-only operations go straight to remote_execute_operation, and changes are first
 * admitted against the receipt store by request id, project and digest; a recalled receipt returns
 * its stored reply without running again, and each new outcome is recorded before it is returned.
 * remote_execute_operation reaches the daemon, lists its sessions and acts only on a session of
 * the given project.
 */
#include "remote/control/remote_helper.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <ostream>
#include <system_error>

#include "core/fd_io.h"
#include "core/hash.h"
#include "core/overload.h"
#include "core/paths.h"
#include "core/shown_text_buf.h"
#include "core/unix_socket.h"
#include "daemon/protocol/daemon_client.h"
#include "daemon/server/daemon_start.h"
#include "json/strict_reader.h"
#include "json/writer.h"
#include "platform/platform.h"
#include "remote/remote_receipts.h"

namespace qh {

namespace {

namespace fs = std::filesystem;
using Kind = RemoteOperation::Kind;

// Applied to both directions of the daemon socket, so a daemon that stops answering cannot hold
// the helper indefinitely.
constexpr std::chrono::seconds kHelperSocketLimit{10};

// One line of at most kRemoteFrameLimit bytes, its line feed included.
Result<std::string> read_request_line(int fd) {
  // No deadline here: the read is bounded only by size.
  QH_TRY_ASSIGN(line, read_line_until(fd, kRemoteFrameLimit, std::chrono::steady_clock::time_point::max()));
  // Nothing was read before the input ended.
  if (line.empty()) return AppError("Missing remote request");
  // A line without its line feed either ended early or was cut at the cap; a missing feed on a
  // line of exactly kRemoteFrameLimit bytes means the request was too large.
  if (line.back() != '\n') {
    if (line.size() < kRemoteFrameLimit) return AppError("unexpected end of file");
    return AppError::from_daemon(DaemonError::frame_too_large());
  }
  return line;
}

// The remote form of a session: its record with every object's keys in
// ascending order.
Result<nlohmann::json> session_value(const SessionInfo& info) {
  // Written and then parsed back strictly, so the value carries the writer's form of the record
  // rather than a hand-built one.
  JsonWriter w;
  session_info_write_json(w, info);
  QH_TRY_ASSIGN(text, std::move(w).finish());
  return json_parse_strict(text);
}

const SessionInfo* find_project_session(const std::vector<SessionInfo>& sessions, const std::string& id,
                                        const fs::path& project) {
  for (const SessionInfo& s : sessions) {
    // Both the id and the resolved working directory must match, so an id belonging to another
    // project's session is not found.
    if (s.id == id && paths_same_resolved_tilde(s.cwd, project)) return &s;
  }
  return nullptr;
}

nlohmann::json accepted() { return nlohmann::json{{"accepted", true}}; }

// Replays the session's retained output from the request's cursor until
// about kRemoteReadPage bytes of base64 are in hand.
Result<nlohmann::json> read_output(DaemonClient& client, const SessionInfo& session, uint64_t from_seq) {
  // A cursor equal to next_seq is accepted; only one beyond it is refused.
  if (from_seq > session.next_seq) return AppError("Output cursor is ahead of this session; refresh its history");
  QH_TRY_STATUS(client.write_request(request::Attach{session.id, from_seq}));
  QH_TRY_ASSIGN(first, daemon_read_response(client));
  // The first answer must be Attached; any other answer becomes the daemon's error.
  const auto* attached = std::get_if<response::Attached>(&first);
  if (attached == nullptr) return daemon_error_from_response(first);
  const std::optional<SeqGap> gap = attached->gap;
  const uint64_t replay_end = attached->replay_end;
  // When the daemon reports a gap, output before gap->to is no longer retained, so the cursor
  // starts at the gap's end instead of the requested one.
  uint64_t cursor = gap ? gap->to : from_seq;
  size_t total = 0;
  nlohmann::json chunks = nlohmann::json::array();
  std::string bytes;
  while (cursor < replay_end) {
    QH_TRY_ASSIGN(next, daemon_read_response(client));
    if (const auto* out = std::get_if<response::Output>(&next)) {
      QH_TRY_STATUS(base64_decode_into(out->data, bytes));
      chunks.push_back(nlohmann::json{{"data", out->data}, {"seq", out->seq}});
      total += out->data.size();
      // The cursor advances by decoded bytes, not base64 length: a chunk at seq 1000 decoding to
      // 300 bytes moves it to 1300.
      cursor = out->seq + bytes.size();
      // The page is measured in base64 characters, and the check comes after the chunk is added,
      // so the chunk that crosses the mark is included.
      if (total >= kRemoteReadPage) break;
    } else if (std::holds_alternative<response::Limit>(next)) {
      continue;
    } else if (std::holds_alternative<response::Live>(next) || std::holds_alternative<response::Exited>(next)) {
      // A live or exited session ends the replay; hasMore then shows whether the cursor reached
      // replay_end.
      break;
    } else if (const auto* lagged = std::get_if<response::Lagged>(&next)) {
      // The cursor to resume from is passed on in the message.
      return AppError(fmt::format("Output replay lagged; reconnect at cursor {}", lagged->next_seq));
    } else {
      return daemon_error_from_response(next);
    }
  }
  QH_TRY_ASSIGN(listed, session_value(session));
  nlohmann::json result = nlohmann::json::object();
  result["chunks"] = std::move(chunks);
  result["gap"] = gap ? nlohmann::json{{"from", gap->from}, {"to", gap->to}} : nlohmann::json(nullptr);
  // True when the loop stopped early, with the page full or the session live or exited before
  // replay_end; nextSeq is where the next read should start.
  result["hasMore"] = cursor < replay_end;
  result["nextSeq"] = cursor;
  result["session"] = std::move(listed);
  return result;
}

// The canonical project path: links and dots resolved, a directory.
Result<fs::path> resolve_project(const std::string& workspace) {
  std::error_code ec;
  // Fails when the path does not exist or cannot be resolved.
  fs::path project = fs::canonical(workspace, ec);
  if (ec) return AppError(ec.message()).context("Remote project is unavailable");
  struct stat st{};
  // Anything that is not a directory is refused, including a resolved regular file.
  if (::stat(project.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return AppError("Remote project must be a directory");
  return project;
}

// The reply to a request that passed its parse: validation, the project,
// then the operation under its receipt when it is a change.
RemoteReply answer_request(const RemoteRequest& request, const DaemonPaths& paths, const fs::path& executable) {
  // Every error reply is built with the operation's mutation flag.
  const bool mutation = remote_operation_is_mutation(request.operation.kind);
  auto fail = [&](const AppError& error) { return remote_error_reply(request.id, error, mutation); };
  if (auto valid = remote_request_validate(request); !valid.ok()) return fail(valid.error());
  auto project = resolve_project(request.workspace);
  if (!project.ok()) return fail(project.error());

  // Touches no daemon: the receipt stored for request_id in this project is the answer.
  if (request.operation.kind == Kind::RequestStatus) {
    auto store = remote_receipts_open(paths.dir);
    if (!store.ok()) return fail(store.error());
    auto recalled = remote_receipt_status(store->db.get(), request.operation.request_id, *project);
    if (!recalled.ok()) return fail(recalled.error());
    return remote_success_reply(request.id, remote_reply_to_value(*recalled));
  }
  // Reads and lists run without a receipt, so repeating them simply runs them again.
  if (!mutation) {
    auto result = remote_execute_operation(paths, executable, *project, request.operation);
    if (!result.ok()) return fail(result.error());
    return remote_success_reply(request.id, std::move(result).value());
  }

  auto store = remote_receipts_open(paths.dir);
  if (!store.ok()) return fail(store.error());
  sqlite3* db = store->db.get();
  // The digest goes into admission together with the request id and project.
  auto digest = remote_request_digest(request);
  if (!digest.ok()) return fail(digest.error());
  auto admission = remote_receipt_admit(db, request.id, *project, *digest);
  if (!admission.ok()) return fail(admission.error());
  // Already recorded: the stored reply is returned and the operation is not run a second time.
  if (auto* recalled = std::get_if<ReceiptRecalled>(&*admission)) return std::move(recalled->reply);

  // Failures are recorded as well as successes, so a later recall of this id returns the same
  // outcome.
  auto result = remote_execute_operation(paths, executable, *project, request.operation);
  RemoteReply reply = result.ok() ? remote_success_reply(request.id, std::move(result).value()) : fail(result.error());
  auto text = remote_reply_to_json(reply);
  Status recorded = text.ok() ? remote_receipt_record(db, request.id, *text) : Status(text.error());
  // When recording fails, the caller receives the recording error instead of the operation's
  // reply, although the operation has already run.
  if (!recorded.ok()) return fail(recorded.error());
  return reply;
}

}  // namespace

Result<nlohmann::json> remote_execute_operation(const DaemonPaths& paths, const fs::path& executable,
                                                const fs::path& project, const RemoteOperation& op) {
  // Starts the daemon with `daemon run` when none answers, then connects to it.
  QH_TRY_STATUS(connect_or_start_daemon(paths, executable, {"daemon", "run"}));
  QH_TRY_ASSIGN(client, daemon_connect(paths));
  QH_TRY_STATUS(socket_set_receive_limit(client.socket_fd(), kHelperSocketLimit));
  QH_TRY_STATUS(socket_set_send_limit(client.socket_fd(), kHelperSocketLimit));
  // Fetched for every operation: List filters it, and every operation besides List and Create must
  // find its session in it.
  QH_TRY_ASSIGN(sessions, daemon_list_sessions(client));

  const SessionInfo* session = nullptr;
  if (op.kind != Kind::List && op.kind != Kind::Create) {
    session = find_project_session(sessions, op.session_id, project);
    if (session == nullptr) return AppError("Session is unavailable in this remote project");
  }
  switch (op.kind) {
    case Kind::List: {
      nlohmann::json out = nlohmann::json::array();
      for (const SessionInfo& s : sessions) {
        // Only sessions whose working directory resolves to this project are listed.
        if (!paths_same_resolved_tilde(s.cwd, project)) continue;
        QH_TRY_ASSIGN(value, session_value(s));
        out.push_back(std::move(value));
      }
      return out;
    }
    case Kind::Create: {
      SessionSpec spec{op.target, project, op.cols, op.rows, true, std::nullopt};
      QH_TRY_ASSIGN(created, daemon_create_session(client, spec));
      return session_value(created);
    }
    case Kind::Resume: {
      QH_TRY_ASSIGN(resumed, daemon_resume_session(client, session->id, op.cols, op.rows));
      return session_value(resumed);
    }
    case Kind::Send: {
      // The input arrives base64-encoded and is decoded before it is sent.
      QH_TRY_ASSIGN(bytes, base64_decode(op.data));
      QH_TRY_STATUS(daemon_send_input_timed(client, session->id, bytes));
      return accepted();
    }
    case Kind::Resize: {
      QH_TRY_STATUS(client.write_request(request::Resize{session->id, op.cols, op.rows}));
      // The daemon answers no resize; the answer to a list sent after it
      // shows the resize was handled.
      QH_TRY_STATUS(daemon_list_sessions(client));
      return accepted();
    }
    case Kind::Stop:
      QH_TRY_STATUS(daemon_request_expect_ok(client, request::Terminate{session->id}));
      return accepted();
    case Kind::Read: return read_output(client, *session, op.from_seq);
    case Kind::RequestStatus: break;
  }
  // Reached only for RequestStatus, which answer_request handles before calling here.
  return AppError("requestStatus is answered from the receipts");
}

Status remote_helper_run(int input_fd, CommandContext& ctx) {
  // A request that is missing or does not parse ends here with an error and no reply.
  QH_TRY_ASSIGN(line, read_request_line(input_fd));
  QH_TRY_ASSIGN(request, remote_request_from_json(line));
  const DaemonPaths paths = daemon_paths_in(ctx.data_home);
  QH_TRY_ASSIGN(executable, platform::current_executable_path());

  // Failures of the request itself come back inside the reply, so only encoding and writing can
  // fail from here on.
  const RemoteReply reply = answer_request(request, paths, executable);
  QH_TRY_ASSIGN(text, remote_reply_to_json(reply));
  // The same room as incoming frames: the text plus its line feed must fit, so a text one byte
  // short of the limit is the longest sent.
  if (text.size() >= kRemoteFrameLimit) return AppError::from_daemon(DaemonError::frame_too_large());
  text.push_back('\n');
  // The reply is the protocol's, read by the calling side: it goes out
  // exactly as written.
  write_verbatim(ctx.out, text);
  ctx.out.flush();
  // A failed stream may leave errno at zero; EIO stands in then.
  if (!ctx.out) return AppError::from_errno(errno != 0 ? errno : EIO, "could not write the remote reply");
  return ok_status();
}

}  // namespace qh
