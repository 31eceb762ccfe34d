/*
 * Gives each test a scheduler for its own store: the constructor makes a git project in the work
 * directory and a task store with its schema, every run goes through the built binary in that
 * project, and the destructor stops the scheduler by command, then kills the group of any
 * scheduler of this store still alive and waits until none is found.
 */
#include "support/scheduler_sandbox.h"

#include <signal.h>

#include <stdexcept>

#include "automations/background/scheduler_socket.h"
#include "process_group/proc_scan.h"
#include "support/automation_rows.h"

namespace qh::test {

namespace fs = std::filesystem;

SchedulerSandbox::SchedulerSandbox() {
  project_ = fs::canonical(sb_.work()) / "project";
  sb_.git_init(project_);
  // Created before canonical(), which needs the folder to exist.
  fs::create_directories(sb_.data_home() / "tasks");
  store_dir_ = fs::canonical(sb_.data_home() / "tasks");
  (void)open_test_store(store_dir_);
}

SchedulerSandbox::~SchedulerSandbox() {
  (void)run({"automation", "scheduler", "stop"});
  // A scheduler leads its own session and group, which its workers share.
  for (pid_t pid : scheduler_pids()) ::kill(-pid, SIGKILL);
  (void)eventually_empty([&] { return scheduler_pids(); });
}

fs::path SchedulerSandbox::socket_path() const {
  auto path = scheduler_socket_path(sb_.data_home(), store_dir_);
  if (!path.ok()) throw std::runtime_error(path.error().to_string());
  return path.value();
}

RunResult SchedulerSandbox::run(std::vector<std::string> args) const {
  RunOptions o;
  o.args = std::move(args);
  o.cwd = project_;
  return sb_.run(std::move(o));
}

std::vector<pid_t> SchedulerSandbox::scheduler_pids() const {
  // The command line holds its arguments NUL-separated, so the NULs around the store path match
  // only a scheduler started with exactly this store, not one whose path merely begins with it.
  return live_processes_with_arg(std::string("--quillhart-scheduler") + '\0' + store_dir_.string() + '\0');
}

fs::path SchedulerSandbox::script(const std::string& name, const std::string& body) const {
  const fs::path p = sb_.dir().write("scripts/" + name, "#!/bin/sh\n" + body + "\n");
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

}  // namespace qh::test
