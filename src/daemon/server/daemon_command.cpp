/*
 * Runs the `quillhart daemon` subcommands from the command line. daemon_command_run derives the
 * daemon paths from the data home and dispatches on the command variant. Most branches connect to
 * the daemon's socket, send one request and print a line to ctx.out. `start` and `new` first
 * launch this executable as `daemon run` when no daemon answers, and `run` serves in this process.
 * Ids typed for `kill` and `forget` are resolved by prefix through the daemon before the request
 * is sent. Paths shown to the user go through escape_control_chars.
 */
#include "daemon/server/daemon_command.h"

#include <ostream>

#include <fmt/format.h>

#include "core/files.h"
#include "core/overload.h"
#include "core/paths.h"
#include "core/text.h"
#include "daemon/protocol/daemon_client.h"
#include "daemon/server/daemon_files.h"
#include "daemon/server/daemon_server.h"
#include "daemon/server/daemon_start.h"
#include "daemon/server/daemon_stop.h"
#include "daemon/protocol/session_prefix.h"
#include "platform/platform.h"
#include "platform/pty.h"
#include "logging/log_macros.h"

namespace qh {

namespace {

// Fallback window size when no standard stream reports a usable one.
constexpr platform::WindowSize kDefaultTerminal{120, 40};

std::string state_text(const SessionState& state) {
  switch (state.kind) {
    case SessionState::Kind::Pending: return "pending";
    case SessionState::Kind::Running: return "running";
    case SessionState::Kind::Stopped: return "stopped";
    case SessionState::Kind::Interrupted: return "interrupted";
    // An exit with a known code shows it, as in "exited(1)"; without a code the text is plain
    // "exited".
    case SessionState::Kind::Exited: return state.code ? fmt::format("exited({})", *state.code) : "exited";
    case SessionState::Kind::Failed: return "failed";
  }
  // Reached only for a kind value outside the listed enumerators.
  return "failed";
}

// The user's terminal size, from whichever standard stream is a terminal.
platform::WindowSize user_terminal_size() {
  // Tries stdin, then stdout, then stderr. A stream that is not a terminal, fails the query or
  // reports a zero dimension is passed over.
  for (int fd : {0, 1, 2}) {
    if (!platform::is_terminal(fd)) continue;
    auto size = platform::terminal_window_size(fd);
    if (size.ok() && size->cols > 0 && size->rows > 0) return *size;
  }
  return kDefaultTerminal;
}

Result<std::filesystem::path> self_executable() { return platform::current_executable_path(); }

Status run_start(const DaemonPaths& paths, CommandContext& ctx) {
  QH_TRY_ASSIGN(exe, self_executable());
  // Launches this same executable with "daemon run" when no daemon answers; the result tells
  // whether one was started.
  QH_TRY_ASSIGN(started, connect_or_start_daemon(paths, exe, {"daemon", "run"}));
  ctx.out << (started ? "Daemon started\n" : "Daemon already running\n");
  return ok_status();
}

Status run_stop(const DaemonPaths& paths, CommandContext& ctx) {
  auto client = daemon_connect(paths);
  if (!client.ok()) {
    // A daemon that is not running counts as already stopped, which is success rather than an
    // error.
    if (client.error().is_daemon_error(DaemonError::Kind::NotRunning)) {
      ctx.out << "Daemon was not running\n";
      return ok_status();
    }
    return std::move(client).error();
  }
  QH_TRY_STATUS(daemon_stop_running(*client, paths));
  ctx.out << "Daemon stopped\n";
  return ok_status();
}

Status run_status(const DaemonPaths& paths, CommandContext& ctx) {
  auto client = daemon_connect(paths);
  if (!client.ok()) {
    // A daemon loading its sessions holds its lock before it answers.
    if (client.error().is_daemon_error(DaemonError::Kind::NotRunning) && daemon_lock_held(paths)) {
      ctx.out << fmt::format("Daemon starting \u2014 not answering yet\nLog: {}\n",
                             escape_control_chars(display_path(paths.log)));
      return ok_status();
    }
    // Any other connect failure is printed and still returns success, so status does not fail when
    // the daemon is down.
    ctx.out << fmt::format("Daemon not running ({})\n", client.error().to_string());
    return ok_status();
  }
  QH_TRY_ASSIGN(sessions, daemon_list_sessions(*client));
  size_t live = 0;
  // Only Running counts as live; pending, stopped and the other states appear only in the total.
  for (const SessionInfo& s : sessions) live += s.state.kind == SessionState::Kind::Running ? 1 : 0;
  ctx.out << fmt::format("Daemon running \u2014 {} live of {} sessions\n", live, sessions.size());
  ctx.out << fmt::format("Socket: {}\n", escape_control_chars(display_path(paths.socket)));
  return ok_status();
}

Status run_ls(const DaemonPaths& paths, CommandContext& ctx) {
  QH_TRY_ASSIGN(client, daemon_connect(paths));
  QH_TRY_ASSIGN(sessions, daemon_list_sessions(client));
  if (sessions.empty()) {
    ctx.out << "No daemon sessions\n";
    return ok_status();
  }
  for (const SessionInfo& s : sessions) ctx.out << daemon_ls_line(s) << '\n';
  return ok_status();
}

Status run_new(const DaemonPaths& paths, const DaemonCommand::New& c, CommandContext& ctx) {
  QH_TRY_ASSIGN(exe, self_executable());
  // Makes sure a daemon is up; the create request then goes over a new connection opened below.
  QH_TRY_STATUS(connect_or_start_daemon(paths, exe, {"daemon", "run"}));
  const platform::WindowSize size = user_terminal_size();
  SessionSpec spec;
  // Without an agent, the spec targets a shell.
  spec.target = c.agent ? TerminalTarget::of(*c.agent) : TerminalTarget::shell();
  // The directory is made absolute here on the client, from the typed path or else the caller's
  // cwd.
  spec.cwd = resolve_absolute_path(c.cwd ? *c.cwd : ctx.cwd);
  spec.cols = size.cols;
  spec.rows = size.rows;
  spec.fresh = c.fresh;
  QH_TRY_ASSIGN(client, daemon_connect(paths));
  QH_TRY_ASSIGN(info, daemon_create_session(client, spec));
  // Prints the full id, followed by an attach hint that uses the short id.
  ctx.out << fmt::format("{}  (quillhart attach {})\n", info.id, session_short_id(info.id));
  return ok_status();
}

// `kill` and `forget`: the request for the resolved id, expecting `ok`.
template <typename Req>
Result<std::string> send_for_session(const DaemonPaths& paths, const std::string& text) {
  QH_TRY_ASSIGN(client, daemon_connect(paths));
  // The typed text may be a prefix; the daemon resolves it to one full id, and that id is what the
  // request carries and what is returned.
  QH_TRY_ASSIGN(id, daemon_resolve_session_prefix(client, text));
  QH_TRY_STATUS(daemon_request_expect_ok(client, Req{id}));
  return id;
}

}  // namespace

std::string daemon_ls_line(const SessionInfo& info) {
  const std::string target = info.target.agent ? std::string(agent_kind_name(*info.target.agent)) : "shell";
  // The directory comes from whoever created the session: shown through the
  // control-character rule, so that it cannot drive the terminal.
  return fmt::format("{}  {:<8} {:<14} {:>9} bytes  {}", session_short_id(info.id), target, state_text(info.state),
                     info.next_seq, escape_control_chars(display_path(info.cwd)));
}

Status daemon_command_run(const DaemonCommand& command, CommandContext& ctx) {
  // Every subcommand addresses the daemon belonging to ctx.data_home.
  const DaemonPaths paths = daemon_paths_in(ctx.data_home);
  return std::visit(
      Overload{
          [&](const DaemonCommand::Start&) { return run_start(paths, ctx); },
          [&](const DaemonCommand::Stop&) { return run_stop(paths, ctx); },
          [&](const DaemonCommand::Status&) { return run_status(paths, ctx); },
          [&](const DaemonCommand::Ls&) { return run_ls(paths, ctx); },
          [&](const DaemonCommand::New& c) { return run_new(paths, c, ctx); },
          [&](const DaemonCommand::Kill& c) -> Status {
            // kill prints nothing on success.
            QH_TRY_STATUS(send_for_session<request::Terminate>(paths, c.id));
            return ok_status();
          },
          [&](const DaemonCommand::Forget& c) -> Status {
            QH_TRY_ASSIGN(id, send_for_session<request::Forget>(paths, c.id));
            ctx.out << fmt::format("Forgot daemon session {}\n", session_short_id(id));
            return ok_status();
          },
          [&](const DaemonCommand::Run&) { return daemon_serve(ctx.data_home); },
      },
      command.value);
}

}  // namespace qh
