#pragma once
// The building blocks of running an agent directly under the user's
// terminal: the agent on a pseudo-terminal of its own, a thread relaying its
// output to the terminal, a thread relaying what the user types to it (and
// watching for "/switch <agent>"), stopping it, the notices, and the raw mode
// of the user's terminal with the restoring of its modes.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "core/unique_fd.h"
#include "platform/pty.h"
#include "process_group/child_process.h"
#include "supervisor/launch_plan.h"
#include "supervisor/switch_line.h"

namespace qh {

// The writing handle on the current agent's terminal, shared by the input
// relay and the run loop. Bytes written while it is empty are dropped.
class TerminalWriterSlot {
 public:
  // Installs a new handle, closing the one it replaces.
  void install(UniqueFd fd);
  // Takes the handle out; no byte reaches the agent after this returns.
  UniqueFd take();
  // Writes the bytes whole through the current handle; errors are ignored.
  void write(std::string_view bytes);

 private:
  std::mutex mu_;
  UniqueFd fd_;
};

// The input relay's events, in order, for the one receiving loop.
class SupervisorChannel {
 public:
  // False once the receiver has gone away.
  bool send(SupervisorInput event);
  // The sender's end is gone for good.
  void sender_gone();
  void receiver_gone();

  enum class Wait { Event, Timeout, SenderGone };
  // Waits until `deadline` for the next event.
  Wait wait_until(std::chrono::steady_clock::time_point deadline, SupervisorInput& event);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SupervisorInput> queue_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

// A started agent: its process, the master (for window sizes) and the
// output relay.
struct LegacyPtyChild {
  ChildProcess child;
  UniqueFd master;
  std::thread output_relay;
  UniqueFd relay_stop;  // writing end; a byte asks the relay to finish
  std::shared_ptr<std::atomic<bool>> relay_done;

  // Lets the output relay drain what the terminal still holds and end, and
  // waits for it. The relay ends by itself at the end of the agent's output;
  // once the agent is gone, output that a lingering descendant keeps coming
  // no longer holds the caller: after `grace` the relay is told to stop.
  void join_output_relay(std::chrono::milliseconds grace);
};

// The size of the user's terminal, or 80 columns by 24 rows.
platform::WindowSize terminal_size_or_default();

// Starts the plan's command on a new pseudo-terminal of the user's
// terminal's size, with QUILLHART_ACTIVE=1 and QUILLHART_AGENT set, installs
// its writing handle in `slot` and starts the output relay. Errors: "cannot
// launch an empty agent command", "could not allocate a terminal for the
// agent", "could not launch {program}", each with its cause.
Result<LegacyPtyChild> supervisor_spawn_pty(const LaunchPlan& plan, TerminalWriterSlot& slot);

// Hangs up on the agent and gives it about half a second (twenty checks 25
// ms apart) before killing its process group; then reaps it. Gives its raw
// wait status.
Result<int> supervisor_stop_child(ChildProcess& child);

// Starts the detached thread that relays standard input to the agent in
// blocks, holding back only the Enter that ends a switch command (Ctrl-U is
// written instead, so the typed command is erased from the agent's line),
// and reports switch commands, notices and the end of input on `channel`.
void supervisor_start_input_relay(std::shared_ptr<TerminalWriterSlot> slot,
                                  std::shared_ptr<SupervisorChannel> channel);

// One block of input: forwards every examined run in one write and sends
// the events of switch lines. False when the receiver is gone.
bool supervisor_relay_input_block(std::string_view block, SwitchLine& line, TerminalWriterSlot& slot,
                                  SupervisorChannel& channel);

// How a line ends on standard error: CR LF while it is a terminal in raw
// mode (which turns a line feed alone into a step down, not a new line), a
// line feed otherwise.
std::string_view supervisor_line_end();
// "\r\nquillhart: {}" and the line end on standard error, the text by the
// one control-character rule with its line breaks kept.
void supervisor_notice(std::string_view text);
// The terminal's modes restored, then "\nquillhart: {}\n\n" on standard error.
void supervisor_switch_notice(std::string_view text);
// Leaves the alternate screens, shows the cursor, re-enables line wrapping
// and resets character attributes, on standard output
// (platform::kTerminalScreenRestore).
void restore_terminal_modes();

// The raw mode of the user's terminal (standard input), entered at most once
// and left on every way out.
class RawModeGuard {
 public:
  RawModeGuard() = default;
  ~RawModeGuard() { leave(); }
  RawModeGuard(const RawModeGuard&) = delete;
  RawModeGuard& operator=(const RawModeGuard&) = delete;

  // Enters raw mode when standard input is a terminal and it is not on yet.
  Status enter();
  // Leaves it when this guard entered it; errors are ignored.
  void leave();
  // leave(), then restore_terminal_modes().
  void leave_and_restore();
  bool on() const { return saved_.has_value(); }

 private:
  std::optional<platform::SavedTerminalMode> saved_;
};

// "Exited with code {}" or "Terminated by {signal}".
std::string exit_status_text(int wait_status);

}  // namespace qh
