/*
 * Asks the kernel, through a null signal, whether a process id is in use, without affecting that
 * process.
 */
#include "process_group/process_probe.h"

#include <signal.h>

#include <cerrno>

#include <cstdint>

namespace qh {

bool process_exists(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

bool process_exists_any_owner(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
  // errno is read only when kill failed, because the `||` stops after a success.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace qh
