// Appends receipts to a connector receipts file, for the receipts benchmark:
//
//   receipts_append FILE COUNT
//
// Prints the milliseconds each append took, one per line; exits 1 at the
// first failed append, with its error on standard error.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "mcp_server/receipts/receipts.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: receipts_append FILE COUNT\n");
    return 2;
  }
  const long count = std::strtol(argv[2], nullptr, 10);
  qh::ReceiptInput input;
  input.client = "bench-client";
  input.scope = "jobs:create";
  input.tool = "maint_run_task";
  input.args = {{"repo", "octo/app"}, {"issue", 1}, {"label", "quillhart"}};
  input.outcome = "ok";
  input.project = "/work/project";
  for (long i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto appended = qh::receipts_append(argv[1], input);
    const auto took = std::chrono::steady_clock::now() - start;
    if (!appended.ok()) {
      std::fprintf(stderr, "%s\n", appended.error().to_string().c_str());
      return 1;
    }
    std::printf("%.1f\n", std::chrono::duration<double, std::milli>(took).count());
  }
  return 0;
}
