// What judging and writing an attempt's evidence costs: validate_evidence
// on a record of N checks whose runs carry B bytes each of standard output
// and standard error (build-log text with a secret now and then), against
// redact_secrets plus SHA-256 over the same bytes in the same process.
// Prints one JSON line.
//
//   bench_evidence --checks 20 --stream-bytes 1048576
//
// Targets at 20 checks of 1 MiB: ratio at most 2, peak RSS at most 5 times
// the captured bytes (measure a release build).

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/hash.h"
#include "core/text.h"
#include "json/writer.h"
#include "maintenance/evidence/evidence_bundle.h"
#include "redact/redact.h"
#include "measure.h"

namespace {

using Clock = std::chrono::steady_clock;

using qh::bench::ms_since;

// `bytes` of log lines, one in forty holding something secret.
std::string log_text(size_t bytes, int seed) {
  std::string out;
  out.reserve(bytes + 128);
  for (int line = 0; out.size() < bytes; ++line) {
    if ((line + seed) % 40 == 0) {
      out += "export API_TOKEN=abcd" + std::to_string(line) + "efgh and ghp_abcdefghijklmnopqrstuvwxyz0123\n";
    } else if ((line + seed) % 7 == 0) {
      out += "warning: unused variable \xe2\x80\x98x\xe2\x80\x99 in src/module_" + std::to_string(line) + ".c\n";
    } else {
      out += "[" + std::to_string(line) + "] compiling src/module_" + std::to_string(line % 97) + ".c ... ok\n";
    }
  }
  out.resize(bytes);
  return out;
}

qh::CapturedRun run_of(const std::string& head, const std::string& program, std::string out, std::string err,
                       int exit_code) {
  qh::CapturedRun r;
  r.binding = qh::EvidenceBinding{head, std::string(64, 'c'), std::string(64, 'd')};
  r.argv = {program};
  r.cwd = ".";
  r.tool_version = "tool 1.0";
  r.stdout_text = std::move(out);
  r.stderr_text = std::move(err);
  r.exit_code = exit_code;
  r.duration_ms = 10;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t checks = 20;
  uint64_t stream_bytes = 1 << 20;
  for (int i = 1; i + 1 < argc; ++i) {
    uint64_t* target = std::strcmp(argv[i], "--checks") == 0        ? &checks
                       : std::strcmp(argv[i], "--stream-bytes") == 0 ? &stream_bytes
                                                                      : nullptr;
    if (target == nullptr) continue;
    auto n = qh::parse_u64_decimal(argv[i + 1]);
    if (!n) {
      std::fprintf(stderr, "bench_evidence: %s needs a number\n", argv[i]);
      return 2;
    }
    *target = *n;
  }

  const std::string head(40, 'b');
  qh::EvidenceInput in;
  in.job_id = "0123456789abcdef0123456789abcdef";
  in.repository_id = 42;
  in.repository = "octo/app";
  in.issue_number = 7;
  in.revision_digest = std::string(64, 'e');
  in.base_sha = std::string(40, 'a');
  in.binding = qh::EvidenceBinding{head, std::string(64, 'c'), std::string(64, 'd')};
  in.diff_sha256 = std::string(64, 'f');
  in.bug = "The app says broken";
  in.fix = "Apply the allowed-path change and re-run the controller checks.";
  in.reproduction = qh::EvidenceCommand{{"/bin/repro"}, "."};
  in.expected_failure = "bug: app is broken";
  in.base_run = run_of(in.base_sha, "/bin/repro", "bug: app is broken\n", "", 1);
  in.fixed_run = run_of(head, "/bin/repro", "reproduction passes\n", "", 0);
  in.policy_revision = "rev-1";
  in.actor = "octocat";
  in.changed_paths = {"src/app.txt"};
  in.limitations = {"Command durations are wall-clock measurements of the controller checks."};
  uint64_t captured = 0;
  for (uint64_t i = 0; i < checks; ++i) {
    const std::string program = "/bin/check" + std::to_string(i);
    in.checks.push_back(qh::EvidenceCheck{
        "check-" + std::to_string(i), qh::EvidenceCommand{{program}, "."},
        run_of(head, program, log_text(stream_bytes, static_cast<int>(2 * i)),
               log_text(stream_bytes, static_cast<int>(2 * i + 1)), 0)});
    captured += 2 * stream_bytes;
  }

  // The baseline: every captured stream redacted and hashed once.
  auto start = Clock::now();
  size_t sink = 0;
  for (const auto& c : in.checks) {
    for (const std::string* text : {&c.run->stdout_text, &c.run->stderr_text}) {
      qh::RedactionResult r = qh::redact_secrets(*text);
      sink += qh::sha256_hex(r.text).size();
    }
  }
  const double redact_ms = ms_since(start);

  start = Clock::now();
  auto bundle = qh::validate_evidence(in, in.binding);
  const double validate_ms = ms_since(start);
  if (!bundle.ok()) {
    std::fprintf(stderr, "bench_evidence: %s\n", bundle.error().to_string().c_str());
    return 1;
  }

  qh::JsonWriter w;
  w.begin_object();
  w.member("checks", checks).member("stream_bytes", stream_bytes);
  w.member("validate_ms", validate_ms).member("redact_ms", redact_ms);
  w.member("ratio", redact_ms > 0 ? validate_ms / redact_ms : 0.0);
  w.member("captured_mib", static_cast<double>(captured) / (1024.0 * 1024.0));
  w.member("peak_rss_mib", qh::bench::peak_rss_mib());
  w.member("evidence_bytes", static_cast<uint64_t>(bundle->evidence_json.size()));
  w.member("verified", bundle->verified).member("sink", static_cast<uint64_t>(sink));
  w.end_object();
  auto text = std::move(w).finish();
  if (!text.ok()) return 1;
  std::printf("%s\n", text->c_str());
  return 0;
}
