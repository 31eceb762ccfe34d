#include "daemon/protocol/attach_command.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "core/fd_io.h"
#include "core/hash.h"
#include "core/overload.h"
#include "core/shown_text_buf.h"
#include "core/text.h"
#include "daemon/protocol/attach_slot.h"
#include "daemon/protocol/daemon_client.h"
#include "daemon/protocol/session_prefix.h"
#include "logging/log_macros.h"
#include "platform/pty.h"
#include "platform/termination_signals.h"

namespace qh {

namespace {

constexpr size_t kAttachPumpReadBytes = 4096;

// Raw mode of the user's terminal for as long as the command runs.
class AttachRawTerminal {
 public:
  Status enter(int fd) {
    QH_TRY_ASSIGN(saved, platform::terminal_enter_raw_mode(fd));
    saved_ = std::move(saved);
    fd_ = fd;
    return ok_status();
  }
  ~AttachRawTerminal() {
    if (saved_) (void)platform::terminal_restore_mode(fd_, *saved_);
  }

 private:
  int fd_ = -1;
  std::optional<platform::SavedTerminalMode> saved_;
};

// The terminal whose size the session follows: standard input, else
// standard output, when either is one.
std::optional<int> attach_size_source() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
    if (platform::is_terminal(fd) && platform::terminal_window_size(fd).ok()) return fd;
  }
  return std::nullopt;
}

// A thread that is stopped and joined when its handle goes; an empty handle
// (logged) when none could be started.
template <typename F>
std::jthread attach_start_thread(const char* what, F&& body) {
  try {
    return std::jthread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    log_record(LogLevel::Warn, fmt::format("attach: could not start the {}: {}", what, e.what()));
    return {};
  }
}

// The standard-input pump: keys go to the session as `input`; Ctrl+] sends
// what came before it and then `detach`, after which (as after the end of
// input) no more keys are read. It ends when `wake` becomes readable (the
// command is returning) or `stop` is requested; when `stop_signal` becomes
// readable (SIGTERM, SIGHUP or SIGINT arrived) it first hangs up the
// connection, so that the command's read on it ends at once.
void attach_pump_stdin(const std::stop_token& stop, const std::string& session_id, AttachConnectionSlot& slot, int wake,
                       int stop_signal) {
  std::string buffer(kAttachPumpReadBytes, '\0');
  bool reading = true;
  while (!stop.stop_requested()) {
    // A negative descriptor is left out by poll().
    struct pollfd fds[3] = {{wake, POLLIN, 0}, {stop_signal, POLLIN, 0}, {reading ? STDIN_FILENO : -1, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      QH_LOG_DEBUG("attach: the input pump stopped: {}", AppError::from_errno(errno).to_string());
      return;
    }
    if (fds[0].revents != 0 || stop.stop_requested()) return;
    if (fds[1].revents != 0) {
      slot.hang_up();
      return;
    }
    if (fds[2].revents == 0) continue;
    const ssize_t n = read_some(STDIN_FILENO, buffer.data(), buffer.size());
    if (n <= 0) {
      reading = false;
      continue;
    }
    const std::string_view bytes(buffer.data(), static_cast<size_t>(n));
    const size_t detach = bytes.find(kAttachDetachByte);
    const std::string_view keys = bytes.substr(0, detach);
    if (!keys.empty()) (void)slot.send(request::Input{session_id, base64_encode(keys)}, stop);
    if (detach != std::string_view::npos) {
      (void)slot.send(request::Detach{}, stop);
      reading = false;
    }
  }
}

// The input pump's thread, stopped and joined before the command returns
// (and so before the terminal is restored): it reads standard input until
// the pipe written here on the way out wakes it.
class AttachInputPump {
 public:
  void start(std::string session_id, std::shared_ptr<AttachConnectionSlot> slot, int stop_signal) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      log_record(LogLevel::Warn, "attach: could not start the input pump: " + AppError::from_errno(errno).to_string());
      return;
    }
    wake_read_ = UniqueFd(ends[0]);
    wake_write_ = UniqueFd(ends[1]);
    slot_ = slot;
    thread_ = attach_start_thread(
        "input pump", [id = std::move(session_id), slot, wake = wake_read_.get(), stop_signal](std::stop_token stop) {
          attach_pump_stdin(stop, id, *slot, wake, stop_signal);
        });
  }
  ~AttachInputPump() {
    if (slot_) slot_->close();
    if (wake_write_) (void)write_all(wake_write_.get(), "x");
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

 private:
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  std::shared_ptr<AttachConnectionSlot> slot_;
  std::jthread thread_;
};

// How one connection ended.
enum class AttachEnding {
  Done,      // detached, the session ended, or (--dump) the replay is complete
  Lost,      // the connection broke after attaching
  Lagged,    // the client fell behind; attach again at once
  Failed,    // the attempt failed
};

class Attacher {
 public:
  Attacher(const AttachArgs& args, CommandContext& ctx, std::string id, DaemonPaths paths,
           const platform::TerminationSignals* signals)
      : ctx_(ctx),
        id_(std::move(id)),
        paths_(std::move(paths)),
        signals_(signals),
        interactive_(!args.dump),
        position_(args.from) {}

  std::shared_ptr<AttachConnectionSlot> slot() const { return slot_; }

  Status run() {
    int retries = 0;
    for (;;) {
      if (auto sig = stop_signal()) return platform::stopped_by_signal_error(*sig);
      const uint64_t started_at = position_;
      const AttachEnding ending = connect_once();
      // A signal hangs up the connection: whatever that looked like ends
      // the command.
      if (auto sig = stop_signal()) return platform::stopped_by_signal_error(*sig);
      switch (ending) {
        case AttachEnding::Done: return ok_status();
        case AttachEnding::Lagged:
          retries = 0;
          continue;
        case AttachEnding::Failed:
          if (!interactive_ || retries > kAttachMaxRetries - 1) return *error_;
          ++retries;
          break;
        case AttachEnding::Lost:
          // --dump stops at the end of the replay; a connection that ends
          // before it has not shown everything.
          if (!interactive_) return *error_;
          retries = position_ > started_at ? 0 : retries + 1;
          if (retries > kAttachMaxRetries) return *error_;
          break;
      }
      std::this_thread::sleep_for(kAttachRetryPause);
    }
  }

 private:
  AttachEnding fail(AppError error, AttachEnding ending = AttachEnding::Failed) {
    error_ = std::move(error);
    return ending;
  }

  // A notice of the program's own among the session's output. The terminal
  // is in raw mode, so the notice brings its own carriage returns and goes
  // out verbatim; what it quotes passes the one control-character rule here.
  void say(std::string_view message) {
    write_verbatim(ctx_.err, fmt::format("\r\n[quillhart] {}\r\n", escape_control_chars(message)));
    ctx_.err.flush();
  }

  std::optional<int> stop_signal() const { return signals_ ? signals_->received() : std::nullopt; }

  AttachEnding connect_once() {
    auto client = daemon_connect(paths_);
    if (!client.ok()) return fail(std::move(client).error());
    if (Status sent = client->write_request(request::Attach{id_, position_}); !sent.ok()) {
      return fail(std::move(sent).error());
    }
    auto first = daemon_read_response(*client);
    if (!first.ok()) return fail(std::move(first).error());
    const auto* attached = std::get_if<response::Attached>(&*first);
    if (!attached) return fail(daemon_error_from_response(*first));
    if (attached->gap) {
      say(fmt::format("{} bytes of earlier output were truncated (seq {}..{})", attached->gap->to - attached->gap->from,
                      attached->gap->from, attached->gap->to));
    }
    // Stopped and joined (a pause or a waiting send cut short) before this
    // connection's attempt returns.
    std::jthread watcher;
    if (interactive_) {
      UniqueFd dup(::fcntl(client->socket_fd(), F_DUPFD_CLOEXEC, 3));
      if (!dup) return fail(AppError::from_errno(errno));
      slot_->put(std::move(dup));
      if (auto fd = attach_size_source()) {
        auto size = platform::terminal_window_size(*fd);
        if (size.ok()) {
          watcher = attach_start_thread("terminal-size watcher",
                                        [id = id_, slot = slot_, fd = *fd, s = *size](std::stop_token stop) {
                                          attach_watch_terminal_size(std::move(stop), id, slot, fd, s);
                                        });
        }
      }
    }
    return stream(*client);
  }

  AttachEnding stream(DaemonClient& client) {
    for (;;) {
      auto next = daemon_read_response(client);
      if (!next.ok()) return fail(std::move(next).error(), AttachEnding::Lost);
      std::optional<AttachEnding> ending = std::visit(
          Overload{
              [&](const response::Output& out) -> std::optional<AttachEnding> {
                auto bytes = base64_decode(out.data);
                if (!bytes.ok()) return fail(std::move(bytes).error());
                if (Status written = write_all(STDOUT_FILENO, *bytes); !written.ok()) {
                  return fail(std::move(written).error());
                }
                position_ = out.seq + bytes->size();
                return std::nullopt;
              },
              [&](const response::Limit&) -> std::optional<AttachEnding> { return std::nullopt; },
              [&](const response::Live&) -> std::optional<AttachEnding> {
                if (!interactive_) return AttachEnding::Done;
                return std::nullopt;
              },
              [&](const response::Error& e) -> std::optional<AttachEnding> {
                say(e.message);
                return std::nullopt;
              },
              [&](const response::Exited& e) -> std::optional<AttachEnding> {
                say(fmt::format("session exited ({})", e.code ? std::to_string(*e.code) : std::string("unknown")));
                return AttachEnding::Done;
              },
              [&](const response::Ok&) -> std::optional<AttachEnding> { return AttachEnding::Done; },
              [&](const response::Lagged& l) -> std::optional<AttachEnding> {
                position_ = l.next_seq;
                return AttachEnding::Lagged;
              },
              [&](const auto& other) -> std::optional<AttachEnding> {
                return fail(AppError("unexpected daemon response: " + response_debug(Response(other))));
              },
          },
          *next);
      if (ending) return *ending;
    }
  }

  CommandContext& ctx_;
  std::string id_;
  DaemonPaths paths_;
  const platform::TerminationSignals* signals_;
  bool interactive_;
  uint64_t position_;
  std::optional<AppError> error_;
  std::shared_ptr<AttachConnectionSlot> slot_ = std::make_shared<AttachConnectionSlot>();
};

}  // namespace

Status attach_command_run(const AttachArgs& args, CommandContext& ctx) {
  const DaemonPaths paths = daemon_paths_in(ctx.data_home);
  std::string id;
  {
    QH_TRY_ASSIGN(client, daemon_connect(paths));
    QH_TRY_ASSIGN(resolved, daemon_resolve_session_prefix(client, args.id));
    id = std::move(resolved);
  }
  // SIGTERM, SIGHUP and SIGINT end an interactive attach like any other way
  // out, the terminal given back; without them caught, attaching still works.
  std::unique_ptr<platform::TerminationSignals> signals;
  if (!args.dump) {
    auto caught = platform::TerminationSignals::catch_signals();
    if (caught.ok()) {
      signals = std::move(caught).value();
    } else {
      QH_LOG_DEBUG("attach: termination signals not caught: {}", caught.error().to_string());
    }
  }
  // Declared in this order so that, on every return, the pump is stopped
  // and joined first and the terminal restored after it.
  AttachRawTerminal raw;
  Attacher attacher(args, ctx, id, paths, signals.get());
  AttachInputPump pump;
  if (!args.dump) {
    ctx.err << fmt::format("Attached to {} \u2014 detach with Ctrl+]\n", session_short_id(id)) << std::flush;
    if (platform::is_terminal(STDIN_FILENO)) QH_TRY_STATUS(raw.enter(STDIN_FILENO));
    pump.start(id, attacher.slot(), signals ? signals->wake_fd() : -1);
  }
  Status attached = attacher.run();
  // Stopped by a signal in the middle of a full-screen program: its screen
  // is left as well.
  if (signals && signals->received()) (void)write_all(STDOUT_FILENO, platform::kTerminalScreenRestore);
  return attached;
}

}  // namespace qh
