#pragma once
// Runs the built quillhart binary for end-to-end tests.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process_group/child_command.h"
#include "support/process_marks.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"

namespace qh::test {

struct RunResult {
  int exit_code = -1;      // -1 when a signal ended the process
  int signal = 0;          // the signal, when one did
  bool timed_out = false;  // killed after the time limit
  std::string out;
  std::string err;
  long max_rss_kib = 0;    // the process's peak resident memory
};

struct RunOptions {
  std::vector<std::string> args;             // after the program name
  std::map<std::string, std::string> env;    // added to / overriding the base
  std::vector<std::string> unset_env;        // removed from the base
  std::optional<std::filesystem::path> cwd;  // default: the sandbox's work dir
  std::string stdin_data;
  std::chrono::milliseconds timeout{30000};
  std::string program = qh::test::quillhart_binary();    // another binary, for fixtures
  bool close_stdout = false;                 // start with descriptor 1 closed
  // Standard output written into this file instead (e.g. /dev/full).
  std::optional<std::filesystem::path> stdout_file;
  bool stdout_reader_gone = false;           // a pipe whose reading end is closed
};

// Runs a program and collects its exit status and output.
RunResult run_process(const RunOptions& opts);

// A sandbox for one end-to-end test: fresh HOME, QUILLHART_HOME and a work
// directory under one temporary directory, and a minimal environment (PATH
// keeps the system's, with tests/fixtures/bin in front) that holds the run's
// mark and the sandbox's own: everything it runs, and whatever that starts (a
// daemon started in the background, its sessions' programs), inherits both.
// When it ends, every process still carrying its marker is killed, and
// waited for, before its folders are removed: a daemon that a command
// started in the background, one still starting, and whatever they started.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  const TempDir& dir() const { return tmp_; }
  std::filesystem::path home() const { return tmp_ / "home"; }
  std::filesystem::path data_home() const { return tmp_ / "qh-home"; }
  std::filesystem::path work() const { return tmp_ / "work"; }
  // This sandbox's entry of kSandboxMarkerVariable, "NAME=value".
  std::string marker_entry() const;

  // Base environment every run gets; tests may change it.
  std::map<std::string, std::string> env;

  // Runs quillhart with the given arguments in work() (or opts.cwd).
  RunResult run(std::vector<std::string> args) const;
  RunResult run(RunOptions opts) const;
  // quillhart with the given arguments, to be started by the test (a
  // program that runs while the test acts on it): the sandbox's environment
  // alone, in work(), standard input and output to /dev/null, in a process
  // group of its own.
  ChildCommand command(const std::vector<std::string>& args) const;

  // Makes `dir` a git repository with one commit.
  void git_init(const std::filesystem::path& dir) const;
  // Runs git with the sandbox's environment in `dir`; its standard output.
  // Fails the test (by exception) when git exits with anything but 0.
  std::string git(const std::vector<std::string>& args, const std::filesystem::path& dir) const;

 private:
  TempDir tmp_;
  std::string marker_;
};

// Kills every live process of this user whose environment holds `entry`
// ("NAME=value") exactly, and waits until each is gone; looks again until
// none is left, since one may have started another meanwhile.
void end_processes_carrying(const std::string& entry);

std::filesystem::path fixtures_dir();

// A command line the program must refuse as a usage error, and a part of
// the standard error it must print.
struct RefusedCommandLine {
  std::vector<std::string> args;
  std::string err;
};

// Runs each line: status 2, nothing on standard output, the expected part on
// standard error, and no data home created by a line that never ran.
void expect_refused_lines(const Sandbox& sb, const std::vector<RefusedCommandLine>& lines);

}  // namespace qh::test
