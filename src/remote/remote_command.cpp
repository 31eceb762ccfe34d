/*
 * Runs the `quillhart remote` subcommands on the calling side. Hosts, add, remove, pending and
 * resolve act only on the local connection store, helper serves a request arriving on input, and
 * every other subcommand becomes a RemoteCall through build_call and goes to run_call. run_call
 * looks up the connection, builds and validates the request and, for a change, commits a pending
 * receipt before running ssh with the request line on its standard input; it then parses the
 * one-line reply, checks its id, clears the receipt once the outcome is certain and prints the
 * reply. A receipt left pending refuses further changes on that connection until it is resolved or
 * a status query settles it.
 */
#include "remote/remote_command.h"

#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <ostream>

#include "core/fd_io.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/overload.h"
#include "core/random.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "json/json_output.h"
#include "json/writer.h"
#include "platform/platform.h"
#include "process_group/bounded.h"
#include "process_group/child_command.h"
#include "process_group/resolve_executable.h"
#include "redact/redact.h"
#include "remote/control/remote_helper.h"
#include "remote/remote_hosts.h"
#include "remote/remote_json.h"
#include "remote/remote_protocol.h"
#include "store/sqlite_db.h"
#include "store/statement.h"
#include "store/transaction.h"

namespace qh {

namespace {

namespace fs = std::filesystem;
using Kind = RemoteOperation::Kind;

// Terminal size given to new sessions and to resumed ones.
constexpr uint16_t kRemoteNewCols = 120;
constexpr uint16_t kRemoteNewRows = 40;
// Bounds on the whole ssh run: seconds of running time and bytes of captured output.
constexpr uint64_t kSshTimeLimitSecs = 25;
constexpr uint64_t kSshOutputCap = 1'048'576;

// One operation on a saved connection, as the subcommands build it.
struct RemoteCall {
  std::string host;
  RemoteOperation operation;
  // None means run_call draws a fresh id.
  std::optional<std::string> request_id;
};

Status print_json(CommandContext& ctx, JsonWriter&& w) {
  QH_TRY_ASSIGN(text, std::move(w).finish());
  print_json_document(ctx.out, text);
  return ok_status();
}

Status run_hosts(CommandContext& ctx) {
  QH_TRY_ASSIGN(hosts, remote_hosts_list(ctx.data_home));
  JsonWriter w(JsonStyle::Pretty);
  w.begin_array();
  for (const RemoteHost& host : hosts) remote_host_to_json(host, w);
  w.end_array();
  return print_json(ctx, std::move(w));
}

Status run_add(const RemoteCommand::Add& c, CommandContext& ctx) {
  // A new connection gets a fresh id, and it is validated before anything is saved.
  RemoteHost host{uuid_v4(), c.label, c.ssh_host, c.binary, c.workspace};
  QH_TRY_STATUS(remote_host_validate(host));
  QH_TRY_STATUS(remote_host_save(ctx.data_home, host));
  JsonWriter w(JsonStyle::Pretty);
  remote_host_to_json(host, w);
  return print_json(ctx, std::move(w));
}

Status run_pending(CommandContext& ctx) {
  QH_TRY_ASSIGN(receipts, pending_requests_list(ctx.data_home));
  JsonWriter w(JsonStyle::Pretty);
  w.begin_array();
  for (const PendingRemoteRequest& p : receipts) {
    w.begin_object().member("hostId", p.host_id).member("requestId", p.request_id).member("action", p.action);
    w.end_object();
  }
  w.end_array();
  return print_json(ctx, std::move(w));
}

Status run_resolve(const RemoteCommand::Resolve& c, CommandContext& ctx) {
  // Refused unless the caller states they inspected the remote side, since deleting the receipt
  // gives up the only record of an unconfirmed change.
  if (!c.i_checked_remote) return AppError("Inspect the remote session before resolving its receipt");
  QH_TRY_ASSIGN(host, remote_host_lookup(ctx.data_home, c.host));
  // Removing the pending receipt lets the connection take new changes again.
  return pending_request_delete(ctx.data_home, host.id, c.request_id);
}

// The bytes `send` types: all of the input, refused as soon as it passes the
// limit, so an endless input never has to end.
Result<std::string> read_send_input(int input_fd) {
  // Reading one byte past the limit tells an input of exactly the limit, which passes, from a
  // longer one, without reading the rest.
  QH_TRY_ASSIGN(bytes, read_up_to(input_fd, kRemoteInputLimit + 1));
  if (bytes.size() > kRemoteInputLimit) return AppError("Remote input is limited to 64 KiB");
  return bytes;
}

std::vector<std::string> ssh_arguments(const fs::path& ssh, const RemoteHost& host) {
  // -T asks for no terminal, BatchMode stops prompts, StrictHostKeyChecking=yes refuses unknown
  // host keys, forwarding and local commands are disabled, and the keepalive values end a dead
  // connection after two missed five-second checks; `--` keeps the destination from being read as
  // an option, and the remote binary is single-quoted for the remote shell.
  return {ssh.string(),
          "-T",
          "-o",
          "BatchMode=yes",
          "-o",
          "StrictHostKeyChecking=yes",
          "-o",
          "ClearAllForwardings=yes",
          "-o",
          "PermitLocalCommand=no",
          "-o",
          "ConnectTimeout=10",
          "-o",
          "ServerAliveInterval=5",
          "-o",
          "ServerAliveCountMax=2",
          "--",
          host.ssh_host,
          fmt::format("{} remote helper", shell_single_quote_always(host.binary))};
}

// The request's compact text, refused past the frame's room.
Result<std::string> request_text(const RemoteRequest& request) {
  QH_TRY_ASSIGN(text, remote_request_to_json(request));
  // The same rule the helper applies: the text plus its line feed must fit in one frame.
  if (text.size() >= kRemoteFrameLimit) return AppError("Remote request exceeds its size limit");
  return text;
}

// Commits the local receipt of a change before it leaves: a retry of the
// same request passes again, anything else waits for the connection's
// unconfirmed request to be settled.
Status commit_receipt(CommandContext& ctx, const RemoteHost& host, const RemoteRequest& request) {
  QH_TRY_ASSIGN(store, remote_hosts_open(ctx.data_home));
  sqlite3* db = store.db.get();
  // The host check, the pending check and the insert all happen inside this one transaction.
  QH_TRY_ASSIGN(tx, ImmediateTransaction::begin(db));
  {
    // Re-reads the saved connection: one removed or pointed elsewhere since the lookup is refused
    // rather than sent.
    QH_TRY_ASSIGN(stmt, Statement::prepare(db, "SELECT body FROM hosts WHERE id=?1"));
    QH_TRY_STATUS(stmt.bind(host.id));
    auto row = stmt.step();
    if (!row.ok()) return std::move(row).error().context("Remote connection was removed");
    if (!*row) return AppError("Remote connection was removed");
    QH_TRY_ASSIGN(saved, remote_host_from_body(stmt.column_text_view(0)));
    if (!remote_host_same_endpoint(saved, host)) return AppError("Remote connection changed before dispatch");
  }
  QH_TRY_ASSIGN(text, request_text(request));
  // Digest of the exact text to be sent, so a retry under the same id passes only when it would
  // send the same request.
  const std::string digest = sha256_hex(text);
  {
    QH_TRY_ASSIGN(stmt, Statement::prepare(db, "SELECT host_id,digest FROM pending_requests WHERE id=?1"));
    QH_TRY_STATUS(stmt.bind(request.id));
    QH_TRY_ASSIGN(row, stmt.step());
    // The same id already pending: it must belong to this connection with the same digest, and
    // then nothing is inserted and the retry goes ahead.
    if (row) {
      if (stmt.column_text_view(0) != host.id || stmt.column_text_view(1) != digest) {
        return AppError("Pending request identity belongs to a different remote action");
      }
      // Released before commit, so no statement is still active on the database while committing.
      stmt = Statement();
      return tx.commit();
    }
  }
  // Any other pending request on this connection blocks a new change until it is settled.
  QH_TRY_ASSIGN(receipts, pending_request_count(db, host.id));
  if (receipts > 0) {
    return AppError("Check or explicitly resolve this connection\u2019s unconfirmed request before issuing another action");
  }
  {
    QH_TRY_ASSIGN(stmt,
                  Statement::prepare(db, "INSERT INTO pending_requests(id,host_id,action,digest) VALUES(?1,?2,?3,?4)"));
    QH_TRY_STATUS(stmt.bind(request.id, host.id, remote_operation_kind_name(request.operation.kind), digest));
    QH_TRY_STATUS(stmt.run());
  }
  return tx.commit();
}

// A nameless private file holding the request line, for ssh's standard
// input: nothing else can open it, and it is gone when closed.
Result<UniqueFd> request_input_file(std::string_view line) {
  // A random name in the system temporary directory; new_only refuses a file that already exists.
  const fs::path path = platform::system_temp_dir() / ("qh-remote-input-" + uuid_v4());
  auto opened = open_private_file(path, {.new_only = true, .read_write = true});
  if (!opened.ok()) return std::move(opened).error().context(fmt::format("could not create {}", path.string()));
  UniqueFd fd = std::move(opened).value();
  // Unlinked straight after opening, so only this descriptor reaches the file; on failure the
  // descriptor closes on return.
  if (::unlink(path.c_str()) != 0) return AppError::from_errno(errno, fmt::format("could not remove {}", path.string()));
  QH_TRY_STATUS(write_all(fd.get(), line));
  // Rewound so ssh reads the line from its start.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return AppError::from_errno(errno);
  return fd;
}

Status print_reply(CommandContext& ctx, const RemoteReply& reply) {
  JsonWriter w(JsonStyle::Pretty);
  // The result is written as raw JSON, with the error and uncertain flag beside it.
  w.begin_object().member("id", reply.id).member_json("result", reply.result);
  w.member("error", reply.error).member("uncertain", reply.uncertain).end_object();
  return print_json(ctx, std::move(w));
}

Status run_call(const RemoteCall& call, CommandContext& ctx) {
  QH_TRY_ASSIGN(host, remote_host_lookup(ctx.data_home, call.host));
  // The caller's request id when given, otherwise a new one; the workspace travels as the native
  // path string.
  const RemoteRequest request{call.request_id.value_or(uuid_v4()), host.workspace.native(), call.operation};
  QH_TRY_STATUS(remote_request_validate(request));
  const bool mutation = remote_operation_is_mutation(request.operation.kind);
  // Printed before anything can fail, so the id is known for a later status query.
  if (mutation) {
    ctx.err << fmt::format("Remote request {}\n", request.id);
    ctx.err.flush();
  }
  QH_TRY_STATUS(remote_host_validate(host));
  auto ssh = resolve_executable("ssh", {"/usr/bin/ssh"});
  if (!ssh) return AppError("SSH is not installed");
  const std::vector<std::string> argv = ssh_arguments(ssh->path, host);
  // Committed after the checks and before ssh runs, so any failure from here on leaves the receipt
  // pending.
  if (mutation) QH_TRY_STATUS(commit_receipt(ctx, host, request));

  QH_TRY_ASSIGN(text, request_text(request));
  // The trailing line feed is what the helper's reader requires.
  QH_TRY_ASSIGN(input, request_input_file(text + "\n"));
  ChildCommand command(argv.front());
  command.args(std::vector<std::string>(argv.begin() + 1, argv.end()))
      .stdin_fd(input.get())
      .stdout_mode(Stdio::Pipe)
      .stderr_mode(Stdio::Pipe);
  QH_TRY_ASSIGN(output, run_workspace_command(command, kSshTimeLimitSecs, kSshOutputCap));
  // The helper's standard error is redacted and its control characters escaped before it goes into
  // the message; a change's receipt stays pending.
  if (output.exit_code() != 0) {
    return AppError(
        fmt::format("Remote connection failed; mutation outcome may be uncertain. Query request {} before retrying: {}",
                    request.id, escape_control_chars_by_line(redact_secrets_to_string(output.err_text()))));
  }
  auto parsed = remote_reply_from_json(output.out);
  if (!parsed.ok()) {
    return std::move(parsed).error().context(
        "Remote helper returned an invalid reply; query the same request ID before retrying a mutation");
  }
  const RemoteReply reply = std::move(parsed).value();
  // A reply for another request is refused and the receipt stays pending.
  if (reply.id != request.id) return AppError("Remote response has a different request identity");
  // Only a certain reply clears the receipt; an uncertain one keeps it pending.
  if (mutation && !reply.uncertain) QH_TRY_STATUS(pending_request_delete(ctx.data_home, host.id, request.id));
  // A status answer holding a certain recorded reply for the queried id settles that id's receipt
  // too; a recorded reply that does not parse clears nothing.
  if (request.operation.kind == Kind::RequestStatus && !reply.result.is_null()) {
    auto recorded = remote_reply_from_value(reply.result);
    if (recorded.ok() && recorded->id == request.operation.request_id && !recorded->uncertain) {
      QH_TRY_STATUS(pending_request_delete(ctx.data_home, host.id, request.operation.request_id));
    }
  }
  // Printed even when it carries an error, and the command then fails.
  QH_TRY_STATUS(print_reply(ctx, reply));
  if (reply.error) return AppError("Remote action did not confirm success; inspect its receipt above");
  return ok_status();
}

// Sessions' size fields default to zero for operations that take no size.
RemoteOperation session_operation(Kind kind, std::string session, uint16_t cols = 0, uint16_t rows = 0) {
  RemoteOperation op;
  op.kind = kind;
  op.session_id = std::move(session);
  op.cols = cols;
  op.rows = rows;
  return op;
}

// The call a remote subcommand makes, built in the order the command reads
// its input (`send` reads standard input before anything else).
Result<RemoteCall> build_call(const RemoteCommand& command, int input_fd) {
  using R = RemoteCommand;
  return std::visit(
      Overload{
          [](const R::Sessions& c) -> Result<RemoteCall> { return RemoteCall{c.host, RemoteOperation{}, std::nullopt}; },
          [](const R::New& c) -> Result<RemoteCall> {
            RemoteOperation op;
            op.kind = Kind::Create;
            // With no agent given the session runs a shell.
            op.target = c.agent ? TerminalTarget::of(*c.agent) : TerminalTarget::shell();
            op.cols = kRemoteNewCols;
            op.rows = kRemoteNewRows;
            return RemoteCall{c.host, std::move(op), c.request_id};
          },
          [](const R::Read& c) -> Result<RemoteCall> {
            RemoteOperation op = session_operation(Kind::Read, c.session);
            op.from_seq = c.from;
            return RemoteCall{c.host, std::move(op), std::nullopt};
          },
          [&](const R::Send& c) -> Result<RemoteCall> {
            // Standard input is read here, before run_call looks up the connection, so it is
            // consumed even when the host is unknown.
            QH_TRY_ASSIGN(bytes, read_send_input(input_fd));
            RemoteOperation op = session_operation(Kind::Send, c.session);
            op.data = base64_encode(bytes);
            return RemoteCall{c.host, std::move(op), c.request_id};
          },
          [](const R::Resize& c) -> Result<RemoteCall> {
            return RemoteCall{c.host, session_operation(Kind::Resize, c.session, c.cols, c.rows), c.request_id};
          },
          [](const R::Stop& c) -> Result<RemoteCall> {
            return RemoteCall{c.host, session_operation(Kind::Stop, c.session), c.request_id};
          },
          [](const R::Resume& c) -> Result<RemoteCall> {
            // Resumed sessions take the same fixed size as new ones.
            return RemoteCall{c.host, session_operation(Kind::Resume, c.session, kRemoteNewCols, kRemoteNewRows),
                              c.request_id};
          },
          [](const R::Status& c) -> Result<RemoteCall> {
            RemoteOperation op;
            op.kind = Kind::RequestStatus;
            op.request_id = c.request_id;
            return RemoteCall{c.host, std::move(op), std::nullopt};
          },
          [](const auto&) -> Result<RemoteCall> { return AppError("not an operation on a remote connection"); },
      },
      command.value);
}

}  // namespace

Status remote_command_run_with_input(const RemoteCommand& command, CommandContext& ctx, int input_fd) {
  using R = RemoteCommand;
  // Local subcommands and the helper are handled before build_call, so none of them starts ssh.
  if (std::holds_alternative<R::Hosts>(command.value)) return run_hosts(ctx);
  if (const auto* add = std::get_if<R::Add>(&command.value)) return run_add(*add, ctx);
  if (const auto* remove = std::get_if<R::Remove>(&command.value)) return remote_host_remove(ctx.data_home, remove->host);
  if (std::holds_alternative<R::Pending>(command.value)) return run_pending(ctx);
  if (const auto* resolve = std::get_if<R::Resolve>(&command.value)) return run_resolve(*resolve, ctx);
  if (std::holds_alternative<R::Helper>(command.value)) return remote_helper_run(input_fd, ctx);
  QH_TRY_ASSIGN(call, build_call(command, input_fd));
  return run_call(call, ctx);
}

Status remote_command_run(const RemoteCommand& command, CommandContext& ctx) {
  // The process's standard input feeds both `send` and the helper.
  return remote_command_run_with_input(command, ctx, STDIN_FILENO);
}

}  // namespace qh
