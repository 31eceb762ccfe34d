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

// Once the process's output streams are made, whatever writes through
// std::cout and std::cerr (the supervisor's prompts among them) passes the
// one control-character rule as the command's own streams do, line feeds and
// tabs kept.
TEST(ProcessOutputStreams, StandardStreamsWriteThroughTheBoundary) {
  const test::ChildOutput got = test::run_in_child([] {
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
  const test::ChildOutput got = test::run_in_child([] {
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
