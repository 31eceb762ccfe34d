// How the maintenance process runner keeps up with a child that prints a
// lot: N bytes of `head -c N /dev/zero` through run_child under the tool limits (4 MiB
// kept, the rest drained), against the same bytes piped into
// `cat >/dev/null` by the shell. Prints one JSON line.
//
//   bench_maint_runner --bytes 1073741824
//
// Targets at 1 GiB: ratio at most 1.5, 4 MiB kept, peak RSS at most 24 MiB
// (measure a release build; the sanitizers' shadow memory counts too).

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/text.h"
#include "json/writer.h"
#include "maintenance/process/process_runner.h"
#include "process_group/child_command.h"
#include "measure.h"

namespace {

using Clock = std::chrono::steady_clock;

using qh::bench::ms_since;

}  // namespace

int main(int argc, char** argv) {
  uint64_t bytes = 1ull << 30;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--bytes") == 0) {
      auto n = qh::parse_u64_decimal(argv[i + 1]);
      if (!n) {
        std::fprintf(stderr, "bench_maint_runner: --bytes needs a number\n");
        return 2;
      }
      bytes = *n;
    }
  }
  const std::string count = std::to_string(bytes);

  qh::ChildCommand head("head");
  head.arg("-c").arg(count).arg("/dev/zero");
  auto start = Clock::now();
  auto run = qh::run_child(head, qh::tool_limits(3600, qh::StopToken{}));
  const double runner_ms = ms_since(start);
  if (!run.ok() || run->end != qh::ChildEnd::Exited) {
    std::fprintf(stderr, "bench_maint_runner: the runner did not finish: %s\n",
                 run.ok() ? "early end" : run.error().to_string().c_str());
    return 1;
  }
  const auto& exited = *run;

  qh::ChildCommand shell("/bin/sh");
  shell.arg("-c").arg("head -c " + count + " /dev/zero | cat >/dev/null");
  start = Clock::now();
  auto piped = qh::run_child(shell, qh::tool_limits(3600, qh::StopToken{}));
  const double cat_ms = ms_since(start);
  if (!piped.ok()) return 1;

  qh::JsonWriter w;
  w.begin_object();
  w.member("bytes", bytes).member("runner_ms", runner_ms).member("cat_ms", cat_ms);
  w.member("ratio", cat_ms > 0 ? runner_ms / cat_ms : 0.0);
  w.member("kept_bytes", static_cast<uint64_t>(exited.out.size())).member("truncated", exited.truncated());
  w.member("peak_rss_mib", qh::bench::peak_rss_mib());
  w.end_object();
  auto text = std::move(w).finish();
  if (!text.ok()) return 1;
  std::printf("%s\n", text->c_str());
  return 0;
}
