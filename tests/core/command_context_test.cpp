#include "core/command_context.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>

#include "core/fd_io.h"
#include "support/forked_child.h"

namespace qh {
namespace {

// What a forked child whose descriptors 1 and 2 are pipes wrote to each,
// and how it ended.
struct ChildOutput {
  std::string out;
  std::string err;
  test::ForkedChildEnd end;
};

// Runs `body` in a forked child whose standard output and standard error
// are pipes read here, and collects what reached each.
ChildOutput run_in_child(const std::function<void()>& body) {
  // Nothing this process still buffers is written again by the child.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe(out_pipe) != 0) return {};
  if (::pipe(err_pipe) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return {};
  }
  test::ForkedChild child(
      [&] {
        const bool moved = ::dup2(out_pipe[1], STDOUT_FILENO) >= 0 && ::dup2(err_pipe[1], STDERR_FILENO) >= 0;
        for (const int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
        return moved;
      },
      [&] {
        body();
        return 0;
      });
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ChildOutput got;
  // The child writes a few bytes to each pipe and ends: the pipes hold them
  // until they are read here.
  got.end = child.end();
  auto out = read_all(out_pipe[0]);
  auto err = read_all(err_pipe[0]);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  if (out.ok()) got.out = *out;
  if (err.ok()) got.err = *err;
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
  EXPECT_EQ(got.end.signal, 0);
  EXPECT_EQ(got.end.exit_code, 0);
  EXPECT_EQ(got.out, "own\\u{1b}[2J\tout\ncout\\u{1b}]0;title\\u{7}\tline\n");
  EXPECT_EQ(got.err, "own\\u{7}\terr\ncerr\\u{1b}[31m\\u{7f}\tline\n");
}

// What is still buffered when the program ends goes out: standard output's
// unflushed text, and on both streams a character the end cut off, shown as
// the rule shows an invalid sequence.
TEST(ProcessOutputStreams, WhatIsLeftInThemGoesOutAtTheProgramsEnd) {
  const ChildOutput got = run_in_child([] {
    const ProcessStreams streams = process_output_streams();
    streams.out << "unflushed\t\xE2\x82";
    streams.err << "cut\xE2";
    std::exit(0);
  });
  EXPECT_EQ(got.end.signal, 0);
  EXPECT_EQ(got.end.exit_code, 0);
  EXPECT_EQ(got.out, "unflushed\t\xEF\xBF\xBD");
  EXPECT_EQ(got.err, "cut\xEF\xBF\xBD");
}

}  // namespace
}  // namespace qh
