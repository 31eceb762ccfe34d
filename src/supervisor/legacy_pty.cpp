/*
 * Runs an agent under a pseudo-terminal for the supervisor. supervisor_spawn_pty opens the
 * terminal pair, starts the child, and splits the master into a reader for an output relay thread
 * and a writer held in a TerminalWriterSlot. A detached input relay passes standard input through
 * a SwitchLine to the slot and sends switch commands and end of input to a SupervisorChannel the
 * supervisor waits on. join_output_relay ends the output relay, via its stop pipe after a grace
 * period if needed. supervisor_stop_child hangs up, then kills; RawModeGuard and the notice
 * helpers manage the user's terminal.
 */
#include "supervisor/legacy_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "core/fd_io.h"
#include "core/text.h"
#include "logging/log_macros.h"
#include "platform/platform.h"
#include "process_group/child_command.h"
#include "process_group/pty_child.h"
#include "supervisor/switch_line.h"

namespace qh {

namespace {

// The output relay reads the agent's terminal in pieces of this size.
constexpr size_t kPtyOutputPiece = 8192;
// The input relay reads what the user types (or pastes) in blocks.
constexpr size_t kPtyInputBlock = 64 * 1024;
// Stopping checks the child up to 20 times, 25 ms apart, giving it about half a second after
// SIGHUP before it is killed.
constexpr int kPtyStopChecks = 20;
constexpr std::chrono::milliseconds kPtyStopCheckPause{25};

void pty_write_stdout(std::string_view bytes) {
  Status s = write_all(STDOUT_FILENO, bytes);
  (void)s;
}

void pty_write_stderr(std::string_view bytes) {
  Status s = write_all(STDERR_FILENO, bytes);
  (void)s;
}

// Copies the agent's output to standard output until its terminal reports
// the end, or the stop pipe asks it to finish what is already there.
void pty_output_relay(UniqueFd master, UniqueFd stop, std::shared_ptr<std::atomic<bool>> done) {
  std::string buf(kPtyOutputPiece, '\0');
  bool stopping = false;
  for (;;) {
    pollfd fds[2] = {{master.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
    // Until stopping, it waits without limit on both the terminal and the stop pipe; once
    // stopping, it polls only the terminal with a zero timeout, draining what is already buffered.
    const int ready = ::poll(fds, stopping ? 1 : 2, stopping ? 0 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) break;  // stopping and nothing left
    // Any event on the stop pipe, its write end closing included, starts stopping; the pipe is
    // never read, so it is left out of later polls rather than waking them again.
    if (!stopping && fds[1].revents != 0) stopping = true;
    if (fds[0].revents == 0) continue;
    auto n = platform::pty_read(master.get(), buf.data(), buf.size());
    // A read error or a zero-byte read is taken as the end of the agent's output.
    if (!n.ok() || *n == 0) break;
    if (!write_all(STDOUT_FILENO, std::string_view(buf.data(), *n)).ok()) break;
  }
  // Set on every exit path, so join_output_relay can tell the relay finished on its own.
  done->store(true);
}

Result<std::optional<int>> pty_child_exited(ChildProcess& child) { return child.try_wait(); }

}  // namespace

void TerminalWriterSlot::install(UniqueFd fd) {
  std::lock_guard<std::mutex> hold(mu_);
  fd_ = std::move(fd);
}

// Leaves the slot empty, so later writes are skipped without error.
UniqueFd TerminalWriterSlot::take() {
  std::lock_guard<std::mutex> hold(mu_);
  return std::move(fd_);
}

void TerminalWriterSlot::write(std::string_view bytes) {
  if (bytes.empty()) return;
  // The mutex keeps concurrent writes from interleaving and keeps take from removing the
  // descriptor mid-write.
  std::lock_guard<std::mutex> hold(mu_);
  if (!fd_.valid()) return;
  Status s = write_all(fd_.get(), bytes);
  if (!s.ok()) QH_LOG_DEBUG("input to the agent was not written: {}", s.error().to_string());
}

// Refuses events once the receiver has gone, which is how the input relay learns to stop.
bool SupervisorChannel::send(SupervisorInput event) {
  std::lock_guard<std::mutex> hold(mu_);
  if (receiver_gone_) return false;
  queue_.push_back(std::move(event));
  cv_.notify_all();
  return true;
}

void SupervisorChannel::sender_gone() {
  std::lock_guard<std::mutex> hold(mu_);
  sender_gone_ = true;
  cv_.notify_all();
}

void SupervisorChannel::receiver_gone() {
  std::lock_guard<std::mutex> hold(mu_);
  receiver_gone_ = true;
  // Pending events are dropped, since nothing will read them.
  queue_.clear();
}

SupervisorChannel::Wait SupervisorChannel::wait_until(std::chrono::steady_clock::time_point deadline,
                                                      SupervisorInput& event) {
  std::unique_lock<std::mutex> hold(mu_);
  // Queued events are handed out before SenderGone is reported, so nothing sent before sender_gone
  // is lost.
  cv_.wait_until(hold, deadline, [&] { return !queue_.empty() || sender_gone_; });
  if (!queue_.empty()) {
    event = std::move(queue_.front());
    queue_.pop_front();
    return Wait::Event;
  }
  return sender_gone_ ? Wait::SenderGone : Wait::Timeout;
}

void LegacyPtyChild::join_output_relay(std::chrono::milliseconds grace) {
  if (!output_relay.joinable()) return;
  // The relay ends at the end of the agent's output; it is asked to finish
  // only when something else holds the terminal open past the grace time.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // The flag is polled every 2 ms until it is set or the grace time passes.
  while (!relay_done->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One byte makes the stop pipe readable; the relay then drains what is left and exits, so the
  // join below does not wait on a terminal held open elsewhere.
  if (!relay_done->load() && relay_stop.valid()) {
    Status s = write_all(relay_stop.get(), "x");
    (void)s;
  }
  output_relay.join();
}

// Tries standard input, then standard output; no terminal, or a size with zero columns or rows,
// falls back to 80 by 24.
platform::WindowSize terminal_size_or_default() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
    auto size = platform::terminal_window_size(fd);
    if (size.ok() && size->cols > 0 && size->rows > 0) return *size;
  }
  return platform::WindowSize{80, 24};
}

Result<LegacyPtyChild> supervisor_spawn_pty(const LaunchPlan& plan, TerminalWriterSlot& slot) {
  if (plan.argv.empty()) return AppError("cannot launch an empty agent command");
  auto pair = pty_open_pair(terminal_size_or_default());
  if (!pair.ok()) return std::move(pair).error().context("could not allocate a terminal for the agent");
  ChildCommand command(plan.argv.front());
  command.args(std::vector<std::string>(plan.argv.begin() + 1, plan.argv.end()));
  command.env_set("QUILLHART_ACTIVE", "1");
  command.env_set("QUILLHART_AGENT", std::string(agent_kind_name(plan.agent)));
  if (!plan.cwd.empty()) command.current_dir(plan.cwd);
  auto child = pty_start_child(command, pair->slave);
  if (!child.ok()) return std::move(child).error().context(fmt::format("could not launch {}", plan.argv.front()));
  // The parent closes its copy of the slave so that reads on the master can report the end once
  // the child side closes.
  pair->slave.reset();
  LegacyPtyChild started{std::move(child).value(), UniqueFd(), std::thread(), UniqueFd(), nullptr};
  // Separate duplicates give the relay thread and the writer slot their own descriptors,
  // independent of the master kept in started.
  auto reader = duplicate_handle(pair->master.get());
  auto writer = duplicate_handle(pair->master.get());
  int stop_pipe[2] = {-1, -1};
  // The child has already started, so any failure here stops it before returning; the first of the
  // three failures, in order, is reported.
  if (!reader.ok() || !writer.ok() || ::pipe2(stop_pipe, O_CLOEXEC) != 0) {
    const AppError err = !reader.ok() ? reader.error() : !writer.ok() ? writer.error() : AppError::from_errno(errno);
    Result<int> stopped = supervisor_stop_child(started.child);
    (void)stopped;
    return err;
  }
  UniqueFd stop_read(stop_pipe[0]);
  started.relay_stop = UniqueFd(stop_pipe[1]);
  slot.install(std::move(writer).value());
  started.relay_done = std::make_shared<std::atomic<bool>>(false);
  // relay_done is shared with the thread so join_output_relay can see it finish.
  started.output_relay =
      std::thread(pty_output_relay, std::move(reader).value(), std::move(stop_read), started.relay_done);
  started.master = std::move(pair->master);
  return started;
}

Result<int> supervisor_stop_child(ChildProcess& child) {
  const pid_t pid = child.pid();
  // SIGHUP is sent only while no exit status is known; a failed kill is only logged.
  if (!child.exit_status() && pid > 0 && ::kill(pid, SIGHUP) != 0) {
    QH_LOG_DEBUG("hang-up to agent {}: {}", pid, AppError::from_errno(errno).message());
  }
  for (int check = 0; check < kPtyStopChecks; ++check) {
    QH_TRY_ASSIGN(status, pty_child_exited(child));
    if (status) return child.wait();
    std::this_thread::sleep_for(kPtyStopCheckPause);
  }
  // kill(-pid) reaches the process group whose id is the child's pid, and kill(pid) the child
  // itself.
  if (pid > 0) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  return child.wait();
}

bool supervisor_relay_input_block(std::string_view block, SwitchLine& line, TerminalWriterSlot& slot,
                                  SupervisorChannel& channel) {
  size_t run_start = 0;
  for (size_t i = 0; i < block.size(); ++i) {
    const auto byte = static_cast<unsigned char>(block[i]);
    if (!is_enter_byte(byte)) {
      line.feed(byte);
      continue;
    }
    auto event = line.enter();
    if (!event) continue;
    // The switch command's Enter never reaches the agent: the line is
    // erased instead.
    std::string run(block.substr(run_start, i - run_start));
    run.push_back(static_cast<char>(kKillLineByte));
    slot.write(run);
    run_start = i + 1;
    // False when the receiver is gone; the bytes after this Enter are then never written.
    if (!channel.send(std::move(*event))) return false;
  }
  slot.write(block.substr(run_start));
  return true;
}

void supervisor_start_input_relay(std::shared_ptr<TerminalWriterSlot> slot,
                                  std::shared_ptr<SupervisorChannel> channel) {
  std::thread([slot = std::move(slot), channel = std::move(channel)] {
    std::string buf(kPtyInputBlock, '\0');
    SwitchLine line;
    for (;;) {
      const ssize_t n = read_some(STDIN_FILENO, buf.data(), buf.size());
      // End of input or a read error sends a closed event so the supervisor learns that input
      // ended, then the loop ends.
      if (n <= 0) {
        channel->send(SupervisorInput::closed());
        break;
      }
      if (!supervisor_relay_input_block(std::string_view(buf.data(), static_cast<size_t>(n)), line, *slot, *channel)) {
        break;
      }
    }
    // Reached on every exit from the loop, so a wait_until in progress returns SenderGone instead
    // of timing out again and again.
    channel->sender_gone();
  }).detach();
}

std::string_view supervisor_line_end() {
  // A terminal in raw mode does not return the cursor on a bare newline, so CRLF is used there.
  return platform::terminal_output_is_raw(STDERR_FILENO) ? std::string_view("\r\n") : std::string_view("\n");
}

void supervisor_notice(std::string_view text) {
  // Control characters listed in kLayoutControls are escaped before the text reaches the terminal.
  pty_write_stderr(
      fmt::format("\r\nquillhart: {}{}", escape_control_chars(text, kLayoutControls), supervisor_line_end()));
}

void supervisor_switch_notice(std::string_view text) {
  // Screen modes are reset first, so the notice prints on the normal screen.
  restore_terminal_modes();
  pty_write_stderr(fmt::format("\nquillhart: {}\n\n", escape_control_chars(text, kLayoutControls)));
}

void restore_terminal_modes() { pty_write_stdout(platform::kTerminalScreenRestore); }

Status RawModeGuard::enter() {
  // Does nothing when already in raw mode or when stdin is not a terminal, so a second call keeps
  // the first saved mode.
  if (saved_ || !platform::is_terminal(STDIN_FILENO)) return ok_status();
  QH_TRY_ASSIGN(saved, platform::terminal_enter_raw_mode(STDIN_FILENO));
  saved_ = std::move(saved);
  return ok_status();
}

void RawModeGuard::leave() {
  if (!saved_) return;
  Status s = platform::terminal_restore_mode(STDIN_FILENO, *saved_);
  if (!s.ok()) QH_LOG_DEBUG("could not leave raw mode: {}", s.error().to_string());
  // Cleared even when restoring failed, so the guard does not try again.
  saved_.reset();
}

void RawModeGuard::leave_and_restore() {
  leave();
  restore_terminal_modes();
}

std::string exit_status_text(int status) {
  // A status that is neither signalled nor a normal exit is printed as the raw number.
  if (WIFSIGNALED(status)) return "Terminated by " + platform::signal_name(WTERMSIG(status));
  if (WIFEXITED(status)) return fmt::format("Exited with code {}", WEXITSTATUS(status));
  return fmt::format("Exited with code {}", status);
}

}  // namespace qh
