#include "platform/build_host.h"

#include <string>

namespace qh::platform {

std::string_view build_os_name() { return "linux"; }

std::string_view build_arch_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7l";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

std::string_view build_target_name() {
#if defined(__x86_64__)
  return "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
  return "aarch64-unknown-linux-gnu";
#else
  static const std::string target = std::string(build_arch_name()) + "-unknown-linux-gnu";
  return target;
#endif
}

// Linux has no launcher of its own that takes `-a`; a program named `open`
// on PATH stands in for it.
std::string_view desktop_launcher_program() { return "open"; }

}  // namespace qh::platform
