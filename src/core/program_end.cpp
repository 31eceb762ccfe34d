#include "core/program_end.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace qh {

void end_program(int status) {
  // std::cout and std::cerr write through the process's own buffers once a
  // command has made them (core/command_context.h), through the C library's
  // before; both are flushed here.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
#if defined(__SANITIZE_ADDRESS__)
  // The leak check would have run among the exit handlers; here it sees the
  // objects the program keeps until the end as reachable, as they are.
  __lsan_do_leak_check();
#endif
  ::_exit(status);
}

}  // namespace qh
