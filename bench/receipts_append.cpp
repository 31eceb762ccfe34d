// Appends receipts to a connector receipts file, for the receipts benchmark:
//
//   receipts_append FILE COUNT
//       Prints the milliseconds each append took, one per line; exits 1 at
//       the first failed append, with its error on standard error.
//
//   receipts_append --compare [COUNT [DIR]]
//       One append to an empty file against one append to a file of COUNT
//       receipts (default 100,000), each the median of several, in a fresh
//       directory under DIR (default $TMPDIR or /tmp). Prints both and their
//       ratio; target: the append at COUNT within 2 times the append to an
//       empty file (exit 1 when it is not).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp_server/receipts/receipts.h"

namespace {

qh::ReceiptInput receipts_bench_input() {
  qh::ReceiptInput input;
  input.client = "bench-client";
  input.scope = "jobs:create";
  input.tool = "maint_run_task";
  input.args = {{"repo", "octo/app"}, {"issue", 1}, {"label", "quillhart"}};
  input.outcome = "ok";
  input.project = "/work/project";
  return input;
}

// Milliseconds one append took, or a negative number after printing its error.
double receipts_bench_append_ms(const std::filesystem::path& file, const qh::ReceiptInput& input) {
  const auto start = std::chrono::steady_clock::now();
  auto appended = qh::receipts_append(file, input);
  const auto took = std::chrono::steady_clock::now() - start;
  if (!appended.ok()) {
    std::fprintf(stderr, "%s\n", appended.error().to_string().c_str());
    return -1;
  }
  return std::chrono::duration<double, std::milli>(took).count();
}

// A chained file of `count` receipts: the first appended, the others copies
// of it written directly with ids, times and hashes of their own (appending
// them one by one would cost a flush to disk each).
bool receipts_bench_write_chain(const std::filesystem::path& file, long count, const qh::ReceiptInput& input) {
  auto first = qh::receipts_append(file, input);
  if (!first.ok()) return false;
  qh::Receipt r = std::move(first).value();
  std::ofstream out(file, std::ios::binary | std::ios::app);
  for (long i = 1; i < count; ++i) {
    char id[48];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012ld", i);
    r.prev = r.hash;
    r.id = id;
    r.ts += 1;
    r.hash = qh::receipt_chain_hash(r);
    auto line = qh::receipt_to_line(r);
    if (!line.ok()) return false;
    out << *line << '\n';
  }
  return static_cast<bool>(out.flush());
}

double receipts_bench_median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

int receipts_bench_compare(long count, const std::filesystem::path& base) {
  constexpr int kSamples = 15;
  std::string pattern = (base / "qh-receipts-append.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  const std::filesystem::path dir = pattern;
  const auto input = receipts_bench_input();
  int status = 0;
  std::vector<double> empty_ms;
  std::vector<double> full_ms;
  const std::filesystem::path empty = dir / "empty.jsonl";
  const std::filesystem::path full = dir / "full.jsonl";
  if (!receipts_bench_write_chain(full, count, input)) {
    std::fprintf(stderr, "could not write %s\n", full.c_str());
    status = 2;
  }
  // Alternated, so that both see the same state of the machine.
  for (int i = 0; status == 0 && i < kSamples; ++i) {
    std::ofstream(empty, std::ios::trunc).close();  // empty again, and existing
    const double e = receipts_bench_append_ms(empty, input);
    const double f = receipts_bench_append_ms(full, input);
    if (e < 0 || f < 0) status = 1;
    empty_ms.push_back(e);
    full_ms.push_back(f);
  }
  const auto verified = qh::receipts_read_all(full);
  if (status == 0 && (!verified.ok() || !qh::receipts_verify_chain(*verified).ok() ||
                      verified->size() != static_cast<size_t>(count + kSamples))) {
    std::fprintf(stderr, "the chain of %s does not verify after the appends\n", full.c_str());
    status = 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (status != 0) return status;
  const double at_empty = receipts_bench_median(empty_ms);
  const double at_count = receipts_bench_median(full_ms);
  const double ratio = at_count / at_empty;
  std::printf("append to an empty file:        %8.3f ms  (median of %d)\n", at_empty, kSamples);
  std::printf("append at %ld receipts: %8.3f ms  (median of %d)\n", count, at_count, kSamples);
  std::printf("ratio: %.2fx  (target 2x)\n", ratio);
  return ratio <= 2.0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--compare" && argc <= 4) {
    const long count = argc >= 3 ? std::strtol(argv[2], nullptr, 10) : 100000;
    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path base = argc >= 4 ? argv[3] : (tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    if (count < 1) {
      std::fprintf(stderr, "usage: receipts_append --compare [COUNT [DIR]]\n");
      return 2;
    }
    return receipts_bench_compare(count, base);
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: receipts_append FILE COUNT | receipts_append --compare [COUNT [DIR]]\n");
    return 2;
  }
  const long count = std::strtol(argv[2], nullptr, 10);
  const auto input = receipts_bench_input();
  for (long i = 0; i < count; ++i) {
    const double took = receipts_bench_append_ms(argv[1], input);
    if (took < 0) return 1;
    std::printf("%.1f\n", took);
  }
  return 0;
}
