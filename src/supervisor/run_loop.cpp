#include "supervisor/run_loop.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <iostream>
#include <memory>

#include "supervisor/usage_pass.h"
#include "cost_cap/process_probe.h"
#include "logging/log_macros.h"
#include "platform/pty.h"
#include "platform/termination_signals.h"
#include "supervisor/legacy_pty.h"
#include "supervisor/switch_plan.h"

namespace qh {

namespace {

using RunLoopClock = std::chrono::steady_clock;

// How long the loop waits for an event before it looks at the agent again.
constexpr std::chrono::milliseconds kRunLoopEventWait{80};
// How often the usage pass runs at most.
constexpr std::chrono::seconds kRunLoopUsagePassEvery{5};
// How long an exited agent's remaining output may take to arrive.
constexpr std::chrono::milliseconds kRunLoopOutputDrainGrace{500};

// The installation of the plan's agent, located once per agent start.
std::optional<AgentInstall> run_loop_install_of(const LaunchPlan& plan, const std::filesystem::path& data_home) {
  if (plan.install) return plan.install;
  return locate_agent_install(data_home, plan.agent);
}

class SupervisedRun {
 public:
  SupervisedRun(LaunchPlan plan, std::filesystem::path data_home, std::filesystem::path usage_workspace,
                InSessionSwitch switching)
      : plan_(std::move(plan)),
        data_home_(std::move(data_home)),
        workspace_(std::move(usage_workspace)),
        switching_(switching) {}

  ~SupervisedRun() {
    channel_->receiver_gone();
    if (child_) {
      Result<int> stopped = tear_down(true);
      (void)stopped;
    }
    // Every way out leaves the terminal as it was found.
    raw_.leave_and_restore();
  }

  Status run() {
    catch_termination_signals();
    QH_TRY_STATUS(raw_.enter());
    supervisor_start_input_relay(slot_, channel_);
    for (;;) {
      if (auto sig = termination_signal()) return platform::stopped_by_signal_error(*sig);
      QH_TRY_STATUS(start_agent());
      QH_TRY_ASSIGN(next, supervise());
      if (!next) return outcome_;
      plan_ = std::move(*next);
      QH_TRY_STATUS(raw_.enter());
    }
  }

 private:
  Status start_agent() {
    auto started = supervisor_spawn_pty(plan_, *slot_);
    if (!started.ok()) return std::move(started).error();
    child_.emplace(std::move(started).value());
    install_ = run_loop_install_of(plan_, data_home_);
    size_ = terminal_size_or_default();
    last_pass_ = RunLoopClock::now();
    paused_ = false;
    return ok_status();
  }

  // Takes the agent's input away, stops it if asked, waits for its output
  // and gives the terminal back.
  Result<int> tear_down(bool stop) {
    UniqueFd writer = slot_->take();
    writer.reset();
    Result<int> status = stop ? supervisor_stop_child(child_->child) : child_->child.wait();
    child_->join_output_relay(kRunLoopOutputDrainGrace);
    child_->relay_stop.reset();
    child_.reset();
    raw_.leave_and_restore();
    return status;
  }

  // Runs the current agent until it exits, input ends, or a switch asks
  // for another plan (returned).
  Result<std::optional<LaunchPlan>> supervise() {
    for (;;) {
      if (auto sig = termination_signal()) {
        QH_TRY_STATUS(tear_down(true));
        outcome_ = platform::stopped_by_signal_error(*sig);
        return std::optional<LaunchPlan>();
      }
      QH_TRY_ASSIGN(exit, child_->child.try_wait());
      if (exit) {
        QH_TRY_ASSIGN(status, tear_down(false));
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
          outcome_ = ok_status();
        } else {
          outcome_ = AppError(
              fmt::format("{} exited with status {}", agent_kind_name(plan_.agent), exit_status_text(status)));
        }
        return std::optional<LaunchPlan>();
      }
      SupervisorInput event;
      switch (channel_->wait_until(RunLoopClock::now() + kRunLoopEventWait, event)) {
        case SupervisorChannel::Wait::Timeout: break;
        case SupervisorChannel::Wait::SenderGone: return stop_at_users_request();
        case SupervisorChannel::Wait::Event:
          if (event.kind == SupervisorInput::Kind::Closed) return stop_at_users_request();
          if (event.kind == SupervisorInput::Kind::Notice) {
            supervisor_notice(event.text);
            break;
          }
          if (auto next = on_switch(event.agent)) return std::move(*next);
          break;
      }
      usage_pass();
      follow_terminal_size();
    }
  }

  Result<std::optional<LaunchPlan>> stop_at_users_request() {
    QH_TRY_STATUS(tear_down(true));
    outcome_ = ok_status();
    return std::optional<LaunchPlan>();
  }

  // The plan of the agent switched to; an error ends the run with the old
  // agent stopped.
  Result<std::optional<LaunchPlan>> switch_to(AgentKind target) {
    const AgentKind current = plan_.agent;
    QH_TRY_STATUS(tear_down(true));
    supervisor_switch_notice(fmt::format("switching {} \xE2\x86\x92 {}", agent_kind_name(current),
                                         agent_kind_name(target)));
    if (switching_ == InSessionSwitch::Refused) {
      return AppError(fmt::format("switching to {} mid-run isn't supported for profile-launched sessions yet",
                                  agent_kind_name(target)));
    }
    QH_TRY_ASSIGN(plan, prepare_switch(data_home_, current, target, workspace_, std::nullopt, false, std::cerr));
    return std::optional<LaunchPlan>(std::move(plan));
  }

  std::optional<Result<std::optional<LaunchPlan>>> on_switch(AgentKind target) {
    if (target == plan_.agent) {
      supervisor_notice(fmt::format("already using {}", agent_kind_name(target)));
      return std::nullopt;
    }
    if (!locate_agent_install(data_home_, target)) {
      supervisor_notice(fmt::format("{} is not installed", agent_kind_name(target)));
      return std::nullopt;
    }
    return switch_to(target);
  }

  void usage_pass() {
    if (RunLoopClock::now() - last_pass_ < kRunLoopUsagePassEvery) return;
    last_pass_ = RunLoopClock::now();
    if (!install_) return;
    const auto pid = static_cast<uint32_t>(child_->child.pid());
    // While the guard holds the agent stopped it is not priced again, so
    // its notice shows once; once continued, the passes resume.
    if (paused_) {
      if (probe_process(pid).stopped) return;
      paused_ = false;
    }
    auto notice = supervisor_usage_check(data_home_, plan_.agent, *install_, pid, workspace_, std::cerr);
    if (!notice) return;
    supervisor_notice(notice->text);
    paused_ = notice->delivered;
  }

  // SIGTERM, SIGHUP and SIGINT stop the agent and give the terminal back
  // like any other way out, instead of leaving it raw; without them caught,
  // the run still works.
  void catch_termination_signals() {
    auto caught = platform::TerminationSignals::catch_signals();
    if (caught.ok()) {
      signals_ = std::move(caught).value();
    } else {
      QH_LOG_DEBUG("supervised run: termination signals not caught: {}", caught.error().to_string());
    }
  }

  std::optional<int> termination_signal() const { return signals_ ? signals_->received() : std::nullopt; }

  void follow_terminal_size() {
    const auto now = terminal_size_or_default();
    if (now == size_) return;
    size_ = now;
    Status s = platform::terminal_set_window_size(child_->master.get(), now);
    if (!s.ok()) QH_LOG_DEBUG("agent terminal not resized: {}", s.error().to_string());
  }

  LaunchPlan plan_;
  std::filesystem::path data_home_;
  std::filesystem::path workspace_;
  InSessionSwitch switching_;
  std::shared_ptr<TerminalWriterSlot> slot_ = std::make_shared<TerminalWriterSlot>();
  std::shared_ptr<SupervisorChannel> channel_ = std::make_shared<SupervisorChannel>();
  // Declared before the terminal's guard: still caught while the terminal is
  // given back.
  std::unique_ptr<platform::TerminationSignals> signals_;
  RawModeGuard raw_;
  std::optional<LegacyPtyChild> child_;
  std::optional<AgentInstall> install_;
  platform::WindowSize size_;
  RunLoopClock::time_point last_pass_;
  bool paused_ = false;
  Status outcome_;
};

}  // namespace

Status require_interactive_terminal() {
  if (!platform::is_terminal(STDIN_FILENO) || !platform::is_terminal(STDOUT_FILENO)) {
    return AppError("interactive agent switching needs a TTY");
  }
  return ok_status();
}

Status run_supervised(const LaunchPlan& plan, const std::filesystem::path& data_home,
                      const std::filesystem::path& usage_workspace, InSessionSwitch switching) {
  SupervisedRun run(plan, data_home, usage_workspace, switching);
  return run.run();
}

}  // namespace qh
