// A driver for the limit readers, run by bench/limit_scan.sh and handy for
// checking by hand:
//
//   limit_scan --agent AGENT --now UNIX [--chunk BYTES] [--tick SECONDS] FILE
//       hands FILE chunk by chunk (4096 bytes unless told) to one limit
//       detector at that clock (moved on by SECONDS after each chunk, so
//       that repeats are reported too) and prints each event as its JSON
//       line;
//   limit_scan --outcome FILE...
//       classifies the files' texts, in that order, and prints the category,
//       a tab and the detail as a JSON string, or "none".
//
// Bytes read, seconds and MiB/s go to standard error.

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "adapters/agent_kind.h"
#include "core/fd_io.h"
#include "core/files.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "json/writer.h"
#include "limits/limit_detector.h"
#include "provider_driver/outcome.h"

namespace {

constexpr const char* kUsage =
    "usage: limit_scan --agent AGENT --now UNIX [--chunk BYTES] [--tick SECONDS] FILE\n"
    "       limit_scan --outcome FILE...\n";

using Clock = std::chrono::steady_clock;

int usage_error(std::string_view message) {
  std::fprintf(stderr, "limit_scan: %.*s\n%s", static_cast<int>(message.size()), message.data(), kUsage);
  return 2;
}

int failure(const qh::AppError& error) {
  std::fprintf(stderr, "limit_scan: %s\n", error.to_string().c_str());
  return 1;
}

void report(uint64_t bytes, Clock::time_point start) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::fprintf(stderr, "bytes %llu seconds %.3f MiB/s %.1f\n", static_cast<unsigned long long>(bytes), seconds,
               seconds > 0 ? mib / seconds : 0.0);
}

// How much of the file one read asks for.
constexpr size_t kReadBytes = size_t{1} << 20;

int scan(qh::AgentKind agent, uint64_t now, uint64_t tick, size_t chunk, const char* file) {
  qh::UniqueFd fd(::open(file, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return failure(qh::AppError::from_errno(errno, fmt::format("could not open {}", file)));
  qh::LimitDetector detector(agent);
  // The file is read a mebibyte or so at a time and handed over chunk by
  // chunk, as a session's output comes: what is timed is the detector, not
  // a system call for every chunk.
  std::vector<char> buf(chunk * std::max<size_t>(1, kReadBytes / chunk));
  uint64_t total = 0;
  std::string out;
  const auto start = Clock::now();
  for (bool more = true; more;) {
    size_t filled = 0;
    while (filled < buf.size()) {
      const ssize_t n = qh::read_some(fd.get(), buf.data() + filled, buf.size() - filled);
      if (n < 0) return failure(qh::AppError::from_errno(errno, fmt::format("could not read {}", file)));
      if (n == 0) {
        more = false;
        break;
      }
      filled += static_cast<size_t>(n);
    }
    total += filled;
    for (size_t at = 0; at < filled; at += chunk) {
      const std::string_view piece(buf.data() + at, std::min(chunk, filled - at));
      if (auto e = qh::detect_usage_limit(detector, piece, now)) {
        out = qh::limit_event_to_json(*e);
        out += '\n';
        std::fwrite(out.data(), 1, out.size(), stdout);
      }
      now += tick;
    }
  }
  report(total, start);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int outcome(const std::vector<const char*>& files) {
  std::vector<std::string> texts;
  uint64_t total = 0;
  for (const char* f : files) {
    auto text = qh::read_file_limited(f, SIZE_MAX, qh::FinalLink::Follow);
    if (!text.ok()) return failure(text.error());
    total += text->size();
    texts.push_back(std::move(text).value());
  }
  const auto start = Clock::now();
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  const auto match = qh::classify_provider_failure(views);
  report(total, start);
  if (!match) {
    std::puts("none");
  } else {
    std::string detail;
    qh::json_append_string(detail, match->detail);
    std::printf("%s\t%s\n", std::string(qh::provider_outcome_name(match->category)).c_str(), detail.c_str());
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--outcome") {
    if (args.size() < 2) return usage_error("--outcome needs at least one FILE");
    return outcome(std::vector<const char*>(argv + 2, argv + argc));
  }
  std::optional<qh::AgentKind> agent;
  std::optional<uint64_t> now;
  uint64_t chunk = 4096;
  uint64_t tick = 0;
  const char* file = nullptr;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--agent" && has_value) {
      auto parsed = qh::agent_kind_parse(args[++i]);
      if (!parsed.ok()) return usage_error(parsed.error().to_string());
      agent = *parsed;
    } else if (a == "--now" && has_value) {
      now = qh::parse_u64_decimal(args[++i]);
      if (!now) return usage_error("--now takes Unix seconds");
    } else if (a == "--tick" && has_value) {
      auto parsed = qh::parse_u64_decimal(args[++i]);
      if (!parsed || *parsed > 86400) return usage_error("--tick takes 0 to 86400 seconds");
      tick = *parsed;
    } else if (a == "--chunk" && has_value) {
      auto parsed = qh::parse_u64_decimal(args[++i]);
      if (!parsed || *parsed == 0 || *parsed > (uint64_t{1} << 30)) return usage_error("--chunk takes 1 to 2^30 bytes");
      chunk = *parsed;
    } else if (!a.starts_with("--") && !file) {
      file = argv[i + 1];
    } else {
      return usage_error(fmt::format("unexpected argument {}", a));
    }
  }
  if (!agent || !now || !file) return usage_error("--agent, --now and FILE are required");
  return scan(*agent, *now, tick, static_cast<size_t>(chunk), file);
}
