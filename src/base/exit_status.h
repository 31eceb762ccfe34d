#pragma once
// The process status an error asks for when it ends a command line. Errors
// without it end the process with status 1; the top level prints every error
// the same way and then exits with the status carried here.

namespace qh {

struct ProcessExitStatus {
  int code = 1;
};

}  // namespace qh
