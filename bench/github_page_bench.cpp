// Reading one page of a GitHub watch check: a 1 MiB answer of 100 items as
// gh prints it (the --include head, then the items as the check's jq program
// leaves them), read and filtered into events; against `jq .` reading and
// printing the same page. Target: the check is no slower than jq.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "automations/runner/github_items.h"
#include "automations/runner/github_response.h"

namespace {

using nlohmann::json;

// 100 items of a little over 10 KiB each: bodies of 2,048 characters, mostly
// of four bytes (the most the jq program keeps), titles of 256 four-byte
// characters, ten long labels.
std::string page_body() {
  json items = json::array();
  std::string body;
  for (int i = 0; i < 2048; ++i) body += (i % 64 == 63) ? "\n" : "\xF0\x9F\x99\x82";
  std::string title;
  for (int i = 0; i < 256; ++i) title += "\xF0\x9F\x9A\x80";
  for (int n = 1; n <= 100; ++n) {
    json labels = json::array();
    for (int l = 0; l < 10; ++l) labels.push_back("label-number-" + std::to_string(l) + "-" + std::string(80, 'x'));
    items.push_back(json{{"number", n},
                         {"title", title},
                         {"body", body},
                         {"body_truncated", true},
                         {"html_url", "https://github.com/acme/widget/issues/" + std::to_string(n)},
                         {"author", "mona"},
                         {"author_association", n % 5 == 0 ? "CONTRIBUTOR" : "MEMBER"},
                         {"labels", labels},
                         {"created_at", "2026-01-02T00:00:00Z"},
                         {"updated_at", "2026-01-03T00:00:" + std::string(n % 60 < 10 ? "0" : "") +
                                            std::to_string(n % 60) + ".123Z"},
                         {"is_pull_request", false}});
  }
  return items.dump(2);
}

const std::string& page_answer() {
  static const std::string answer = "HTTP/2.0 200 OK\nEtag: W/\"abc\"\r\nX-Poll-Interval: 60\r\n\r\n" + page_body();
  return answer;
}

void BM_ReadAndFilterPage(benchmark::State& state) {
  const qh::GithubWatch watch{"origin", "acme/widget", qh::GithubResource::Issue, qh::GithubActivity::Updated,
                              {"label-number-3-" + std::string(80, 'x')}};
  const std::string& answer = page_answer();
  for (auto _ : state) {
    auto response = qh::github_read_response(answer);
    auto page = qh::github_page_events(response->body, watch, 0, 0);
    if (!page.ok() || page->events.size() != 80) state.SkipWithError("unexpected page");
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
  state.counters["page_bytes"] = static_cast<double>(answer.size());
}
BENCHMARK(BM_ReadAndFilterPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JqDotSamePage(benchmark::State& state) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("qh-github-page-" + std::to_string(::getpid()) + ".json");
  std::ofstream(file, std::ios::binary) << page_body();
  const std::string command = "jq . '" + file.string() + "' >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("jq failed");
  }
  std::filesystem::remove(file);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page_answer().size()));
}
BENCHMARK(BM_JqDotSamePage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
