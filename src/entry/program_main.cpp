#include "entry/program_main.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qh {

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      int nfd = ::open("/dev/null", O_RDWR);
      if (nfd < 0) std::abort();
      if (nfd != fd) {
        ::dup2(nfd, fd);
        ::close(nfd);
      }
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
}

int program_main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "-V") == 0) {
    std::puts("quillhart " QUILLHART_VERSION);
    return 0;
  }
  std::fputs("quillhart: not available in this build yet\n", stderr);
  return 1;
}

}  // namespace qh
