// The program's one end: what it wrote goes out, and no exit handler runs,
// neither the program's nor a library's, while its threads may still work.

#include "core/program_end.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/command_context.h"
#include "support/forked_child.h"

namespace qh {
namespace {

// Would say that it ran: an exit handler, and the destructor of an object
// of static storage.
void exit_handler_ran() { (void)!::write(STDERR_FILENO, "exit handler ran\n", 17); }

struct DestroyedAtExit {
  ~DestroyedAtExit() { (void)!::write(STDERR_FILENO, "destructor ran\n", 15); }
};

TEST(ProgramEnd, WhatWasWrittenGoesOutAndNoExitHandlerRuns) {
  struct EndCase {
    const char* name;
    void (*write)();
    std::string out;
    std::string err;
  };
  const EndCase cases[] = {
      // Through the process's own streams: standard output's unflushed text,
      // and on both a character the end cut off, shown as the rule shows an
      // invalid sequence.
      {"process streams",
       [] {
         const ProcessStreams streams = process_output_streams();
         streams.out << "unflushed\t\xE2\x82";
         streams.err << "cut\xE2";
       },
       "unflushed\t\xEF\xBF\xBD", "cut\xEF\xBF\xBD"},
      // Before any command made them: the C library's buffer, and std::cout
      // writing into it.
      {"C library",
       [] {
         std::fputs("stdio ", stdout);
         std::cout << "cout";
       },
       "stdio cout", ""},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    const test::ChildOutput got = test::run_in_child([&c] {
      static DestroyedAtExit destroyed;
      (void)destroyed;
      if (std::atexit(exit_handler_ran) != 0) return;
      c.write();
      end_program(7);
    });
    EXPECT_EQ(got.end.signal, 0);
    EXPECT_EQ(got.end.exit_code, 7);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
}

}  // namespace
}  // namespace qh
