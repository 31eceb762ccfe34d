#include "support/daemon_sandbox.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "core/files.h"
#include "support/conversation_rows.h"
#include "support/pty_sessions.h"

namespace qh::test {

namespace {

// With no space, npos makes substr return the whole line.
std::string first_word(const std::string& line) { return line.substr(0, line.find(' ')); }

}  // namespace

DaemonSandbox::DaemonSandbox() {
  sb_.env["SHELL"] = "/bin/sh";
  sb_.env["PS1"] = "$ ";
}

// Stopped as a user would; what that leaves (a daemon that did not stop, or
// one still starting, which `daemon stop` takes for none, and the sessions'
// programs) carries the sandbox's mark and ends with the sandbox.
DaemonSandbox::~DaemonSandbox() {
  // The result is ignored, so a failed stop never throws from the destructor.
  RunOptions o;
  o.args = {"daemon", "stop"};
  o.timeout = std::chrono::seconds(15);
  (void)sb_.run(o);
}

DaemonPaths DaemonSandbox::paths() const { return daemon_paths_in(sb_.data_home()); }

void DaemonSandbox::use_standin(const std::vector<std::string>& settings) {
  sb_.env["SHELL"] = (fixtures_dir() / "bin" / "agent-standin").string();
  // Appending means repeated calls add up. The fixed settings come first, then `settings`, one per
  // line.
  std::ofstream conf(sb_.home() / ".agent-standin.conf", std::ios::app);
  conf << "STANDIN_MODE=interactive\nSTANDIN_AGENT=claude\n";
  for (const auto& s : settings) conf << s << "\n";
}

void DaemonSandbox::start() {
  RunResult r = run({"daemon", "start"});
  // Anything other than exit 0 with exactly this output throws, with standard output and standard
  // error joined.
  if (r.exit_code != 0 || r.out != "Daemon started\n") {
    throw std::runtime_error("daemon start: " + r.out + r.err);
  }
}

std::string DaemonSandbox::new_session(std::vector<std::string> args) {
  args.insert(args.begin(), {"daemon", "new"});
  RunResult r = run(args);
  if (r.exit_code != 0) throw std::runtime_error("daemon new: " + r.err);
  // The id is the first word of the command's output. info() then waits until the session is no
  // longer pending.
  const std::string id = first_word(r.out);
  (void)info(id);  // its program has started
  return id;
}

DaemonClient DaemonSandbox::connect() const {
  auto client = daemon_connect(paths());
  if (!client.ok()) throw std::runtime_error("connect: " + client.error().to_string());
  return std::move(client).value();
}

pid_t DaemonSandbox::daemon_pid() const {
  // Returns -1 when the pid file cannot be read or does not start with a number; stol skips
  // leading blanks and stops at the line feed.
  auto text = read_file_limited(paths().pid, 64);
  if (!text.ok()) return -1;
  try {
    return static_cast<pid_t>(std::stol(*text));
  } catch (const std::exception&) {
    return -1;
  }
}

SessionInfo DaemonSandbox::info(const std::string& id) const {
  // A new session gets its process a moment after `create` answers.
  SessionInfo found;
  wait_for(
      [&] {
        // Each poll opens a new connection and keeps the last matching session it lists. Polling
        // stops once that session leaves Pending or after 10 s.
        DaemonClient client = connect();
        auto sessions = daemon_list_sessions(client);
        if (!sessions.ok()) return false;
        for (const auto& s : *sessions) {
          if (s.id == id) found = s;
        }
        return found.state.kind != SessionState::Kind::Pending;
      },
      std::chrono::seconds(10));
  return found;
}

std::string DaemonSandbox::dump(const std::string& id) const {
  // Returns standard output whatever the exit code.
  RunResult r = run({"attach", id, "--dump"});
  return r.out;
}

bool DaemonSandbox::wait_output(const std::string& id, const std::string& text) const {
  return wait_for([&] { return dump(id).find(text) != std::string::npos; }, std::chrono::seconds(20));
}

void DaemonSandbox::kill_daemon() {
  const pid_t pid = daemon_pid();
  // With no readable pid, nothing is killed. Otherwise it waits up to 10 s for the process to be
  // gone.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  wait_for([&] { return !process_alive(pid); }, std::chrono::seconds(10));
}

}  // namespace qh::test
