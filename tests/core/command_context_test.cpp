#include "core/command_context.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>

#include "core/fd_io.h"

namespace qh {
namespace {

// What a child process whose descriptors 1 and 2 are pipes wrote to each,
// and how it ended.
struct ChildOutput {
  std::string out;
  std::string err;
  int status = -1;
};

// Runs `body` in a forked child whose standard output and standard error
// are pipes read here, and collects what reached each.
template <typename Body>
ChildOutput run_in_child(Body body) {
  // Nothing this process still buffers is written again by the child.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::dup2(out_pipe[1], STDOUT_FILENO) < 0 || ::dup2(err_pipe[1], STDERR_FILENO) < 0) ::_exit(3);
    for (const int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    body();
    ::_exit(0);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ChildOutput got;
  // The child writes a few bytes to each and ends: neither pipe fills while
  // the other is read.
  auto out = read_all(out_pipe[0]);
  auto err = read_all(err_pipe[0]);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  if (out.ok()) got.out = *out;
  if (err.ok()) got.err = *err;
  while (::waitpid(pid, &got.status, 0) < 0 && errno == EINTR) {
  }
  return got;
}

// Once the process's output streams are made, whatever writes through
// std::cout and std::cerr (the supervisor's prompts among them) passes the
// one control-character rule as the command's own streams do, line feeds and
// tabs kept.
TEST(ProcessOutputStreams, StandardStreamsWriteThroughTheBoundary) {
  const ChildOutput got = run_in_child([] {
    const ProcessStreams streams = process_output_streams();
    streams.out << "own\x1b[2J\tout\n";
    streams.err << "own\x07\terr\n";
    std::cout << "cout\x1b]0;title\x07\tline\n";
    std::cerr << "cerr\x1b[31m\x7f\tline\n";
    std::cout.flush();
    std::cerr.flush();
  });
  ASSERT_TRUE(WIFEXITED(got.status)) << got.status;
  EXPECT_EQ(WEXITSTATUS(got.status), 0);
  EXPECT_EQ(got.out, "own\\u{1b}[2J\tout\ncout\\u{1b}]0;title\\u{7}\tline\n");
  EXPECT_EQ(got.err, "own\\u{7}\terr\ncerr\\u{1b}[31m\\u{7f}\tline\n");
}

}  // namespace
}  // namespace qh
