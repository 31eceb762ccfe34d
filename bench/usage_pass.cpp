// A driver for one usage pass of the terminal supervisor, run by
// bench/supervisor_bench.sh:
//
//   usage_pass AGENT WORKSPACE PID
//
// locates the agent once (as the supervisor does when it starts it), then
// times one pass over its newest session in WORKSPACE, with PID as the
// agent's process, and prints the seconds it took on standard output. The
// agent's configuration and the data home come from the environment.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "adapters/install/agent_install.h"
#include "core/data_home.h"
#include "core/text.h"
#include "supervisor/usage_pass.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: usage_pass AGENT WORKSPACE PID\n");
    return 2;
  }
  auto agent = qh::agent_kind_parse(argv[1]);
  const auto pid = qh::parse_u64_decimal(argv[3]);
  if (!agent.ok() || !pid) {
    std::fprintf(stderr, "usage_pass: bad agent or pid\n");
    return 2;
  }
  const std::filesystem::path data_home = qh::quillhart_home_dir();
  auto install = qh::locate_agent_install(data_home, *agent);
  if (!install) {
    std::fprintf(stderr, "usage_pass: %s is not installed\n", argv[1]);
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  auto notice =
      qh::supervisor_usage_check(data_home, *agent, *install, static_cast<uint32_t>(*pid), argv[2], std::cerr);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (notice) std::fprintf(stderr, "usage_pass: %s\n", notice->text.c_str());
  std::printf("%.6f\n", took.count());
  return 0;
}
