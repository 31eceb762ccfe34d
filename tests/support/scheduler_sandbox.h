#pragma once
// A sandbox whose data home gets a background scheduler of the built binary,
// with a git project to create automations in. At the end the scheduler is
// stopped as a user would (`automation scheduler stop`), and whatever is
// still alive of it and its workers is killed.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_binary.h"

namespace qh::test {

class SchedulerSandbox {
 public:
  SchedulerSandbox();
  ~SchedulerSandbox();
  SchedulerSandbox(const SchedulerSandbox&) = delete;
  SchedulerSandbox& operator=(const SchedulerSandbox&) = delete;

  Sandbox& sb() { return sb_; }
  // A git checkout with one commit, the working directory of every run.
  const std::filesystem::path& project() const { return project_; }
  // The task store directory of the data home, created with its schema.
  const std::filesystem::path& store_dir() const { return store_dir_; }
  // The control socket's path for the store.
  std::filesystem::path socket_path() const;

  // quillhart with the arguments, in the project.
  RunResult run(std::vector<std::string> args) const;
  // Live scheduler processes of this store.
  std::vector<pid_t> scheduler_pids() const;
  // An executable shell script under the sandbox, by absolute path.
  std::filesystem::path script(const std::string& name, const std::string& body) const;

 private:
  Sandbox sb_;
  std::filesystem::path project_;
  std::filesystem::path store_dir_;
};

}  // namespace qh::test
