#include "daemon/sessions/session_lifecycle.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/fd_io.h"
#include "daemon/sessions/session_output.h"
#include "daemon/sessions/session_record.h"
#include "platform/pty.h"
#include "process_group/pipe_reader.h"
#include "process_group/pty_child.h"

namespace qh {

namespace {

platform::WindowSize terminal_size(uint16_t cols, uint16_t rows) {
  return platform::WindowSize{std::max(cols, kSessionMinCols), std::max(rows, kSessionMinRows)};
}

// Ends the child (unless another holder, the reader thread, keeps it and
// will reap it) and closes the terminal handles.
void release_process(std::optional<SessionProcess> handles) {
  if (!handles) return;
  if (handles->child) {
    std::lock_guard lock(handles->child->mutex);
    pty_child_end(handles->child->process);
  }
}

void tell_ended(std::vector<SubscriberSender> subscribers, std::optional<uint32_t> code) {
  for (SubscriberSender& s : subscribers) (void)s.try_send(session_event::Exited{code});
}

// Marks the session stopped and takes its process handles, without ending
// the child. `abandoned`: the launch gave up after its child started, so no
// reader thread will ever report the child's end.
std::optional<SessionProcess> take_for_stop(DaemonSession& session, bool abandoned) {
  std::optional<SessionProcess> handles;
  std::vector<SubscriberSender> subscribers;
  {
    std::lock_guard life(session.lifecycle_mutex());
    std::lock_guard lock(session.state_mutex());
    SessionStateBlock& s = session.state();
    if (s.state.is_live()) {
      s.state = SessionState::stopped();
      s.ended_at = unix_seconds_now();
      s.ended_mono = session.monotonic_now();
      if ((!s.pid || abandoned) && s.binding) s.binding->closed_at = session_time_now();
      subscribers = std::move(s.subscribers);
      s.subscribers.clear();
    }
    handles = std::move(session.process());
    session.process().reset();
  }
  tell_ended(std::move(subscribers), std::nullopt);
  return handles;
}

void stop_session(DaemonSession& session, bool abandoned) {
  release_process(take_for_stop(session, abandoned));
  session_persist_record_or_note(session);
}

// The launch up to the running session; an error before the child started
// is reported by the caller.
Status launch(ChildCommand& command, const std::shared_ptr<DaemonSession>& session_ptr) {
  DaemonSession& session = *session_ptr;
  std::unique_lock life(session.lifecycle_mutex());
  {
    std::lock_guard lock(session.state_mutex());
    if (session.state().state.kind != SessionState::Kind::Pending) {
      return AppError("session was stopped before launch");
    }
  }
  command.env_set("QUILLHART_DAEMON", "1");
  const auto& cwd = session.spec().cwd;
  if (!existing_absolute_directory(cwd)) return AppError("workspace is no longer a valid absolute directory");
  command.current_dir(cwd);
  QH_TRY_ASSIGN(pair, pty_open_pair(terminal_size(session.spec().cols, session.spec().rows)));
  // Input is written with a time limit, so the master does not block; its
  // reader waits for output all the same.
  QH_TRY_STATUS(set_nonblocking(pair.master.get()));
  QH_TRY_ASSIGN(reader, duplicate_handle(pair.master.get()));
  QH_TRY_ASSIGN(writer, duplicate_handle(pair.master.get()));
  // The program starts only once its process id is in the record, so a
  // record without one (a daemon killed during the launch) means no program
  // ever ran for it.
  auto started = pty_start_child(command, pair.slave, [&](pid_t child_pid) {
    {
      std::lock_guard lock(session.state_mutex());
      session.state().pid = static_cast<uint32_t>(child_pid);
    }
    return session_write_record(session);
  });
  if (!started.ok()) {
    {
      std::lock_guard lock(session.state_mutex());
      session.state().pid.reset();
    }
    return std::move(started).error().context("could not launch terminal");
  }
  pair.slave.reset();
  auto child = std::make_shared<SessionChild>(std::move(started).value());
  const auto pid = static_cast<uint32_t>(child->process.pid());
  std::optional<SessionProcess> old = std::move(session.process());
  session.process() = SessionProcess{child, std::move(pair.master), std::move(writer)};
  {
    std::lock_guard lock(session.state_mutex());
    session.state().pid = pid;
    session.state().state = SessionState::running();
  }
  life.unlock();
  release_process(std::move(old));

  Status saved = session_write_record(session);
  if (!saved.ok()) {
    stop_session(session, true);
    return saved;
  }
  try {
    std::thread(session_reader_thread, session_ptr, std::move(reader), child).detach();
  } catch (const std::system_error& e) {
    stop_session(session, true);
    return AppError(e.what()).context("could not start session reader");
  }
  return ok_status();
}

}  // namespace

void session_launch_thread(ChildCommand command, std::shared_ptr<DaemonSession> session) {
  Status launched = launch(command, session);
  if (launched.ok()) return;
  const std::string text = launched.error().to_string();
  bool live = false;
  {
    std::lock_guard lock(session->state_mutex());
    live = session->state().state.is_live();
  }
  // A launch stopped meanwhile ends stopped; its error reaches nobody.
  if (!live) return;
  session_on_output(*session, fmt::format("\r\n[quillhart daemon] launch failed: {}\r\n", text));
  session_finish(*session, SessionState::failed(text));
}

void session_finish(DaemonSession& session, SessionState final) {
  const std::optional<uint32_t> code =
      final.kind == SessionState::Kind::Exited ? final.code : std::optional<uint32_t>();
  std::vector<SubscriberSender> subscribers;
  {
    std::lock_guard lock(session.state_mutex());
    SessionStateBlock& s = session.state();
    if (s.state.kind != SessionState::Kind::Stopped) s.state = std::move(final);
    s.ended_at = unix_seconds_now();
    s.ended_mono = session.monotonic_now();
    if (s.binding) s.binding->closed_at = session_time_now();
    subscribers = std::move(s.subscribers);
    s.subscribers.clear();
  }
  tell_ended(std::move(subscribers), code);
  session_persist_record_or_note(session);
}

void session_mark_stopped(DaemonSession& session) { stop_session(session, false); }

void sessions_mark_stopped(const std::vector<std::shared_ptr<DaemonSession>>& sessions) {
  std::vector<std::optional<SessionProcess>> handles;
  handles.reserve(sessions.size());
  for (const auto& session : sessions) handles.push_back(take_for_stop(*session, false));
  std::vector<std::unique_lock<std::mutex>> held;
  std::vector<ChildProcess*> children;
  for (auto& h : handles) {
    if (!h || !h->child) continue;
    held.emplace_back(h->child->mutex);
    children.push_back(&h->child->process);
  }
  pty_children_end(children);
  held.clear();
  handles.clear();
  sessions_persist_records_or_note(sessions);
}

Status session_write_input(DaemonSession& session, std::string_view bytes) {
  // Noted before it is written, so the program's echo of it cannot come
  // first (the detector lock is taken alone).
  {
    std::lock_guard lock(session.detector_mutex());
    if (auto& detector = session.detector()) limit_detector_note_input(*detector, bytes, unix_seconds_now());
  }
  std::lock_guard life(session.lifecycle_mutex());
  bool running = false;
  {
    std::lock_guard lock(session.state_mutex());
    running = session.state().state.kind == SessionState::Kind::Running;
  }
  if (!running || !session.process() || !session.process()->writer) return AppError("session is not running");
  Status written =
      write_all_until(session.process()->writer.get(), bytes, std::chrono::steady_clock::now() + kSessionInputLimit);
  if (!written.ok() && written.error().os_error() == ETIMEDOUT) return AppError("session is not reading its input");
  return written;
}

Status session_resize(DaemonSession& session, uint16_t cols, uint16_t rows) {
  std::lock_guard life(session.lifecycle_mutex());
  if (!session.process() || !session.process()->master) return AppError("session is not running");
  return platform::terminal_set_window_size(session.process()->master.get(), terminal_size(cols, rows));
}

}  // namespace qh
