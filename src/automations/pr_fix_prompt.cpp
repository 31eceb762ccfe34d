/*
 * Turns gh's JSON about one pull request into the text the agent is given. pr_fix_failed_checks
 * picks the failed checks, pr_fix_job_id reads the job id out of a check's link, pr_fix_log_tail
 * trims a log to a short redacted tail, and pr_fix_prompt joins the checks and their tails into
 * one bounded prompt. Missing or mistyped JSON members never throw: they fall back to defaults or
 * skip the element.
 */
#include "automations/pr_fix_prompt.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "redact/redact.h"

namespace qh {

namespace {

using nlohmann::json;

// Missing members and members of any other type, such as null or a number, both give a copy of
// `fallback`.
std::string string_member(const json& object, const char* name, std::string_view fallback) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::string(fallback);
  return it->get<std::string>();
}

// Matches bytes of the form 10xxxxxx, which in UTF-8 only continue a character and never start
// one.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::vector<FailedCheck> pr_fix_failed_checks(const json& checks) {
  constexpr size_t kPrFixMaxChecks = 20;
  std::vector<FailedCheck> out;
  if (!checks.is_array()) return out;
  for (const json& check : checks) {
    // The cap is tested before the element is looked at, so failures after the twentieth are
    // dropped without notice.
    if (out.size() >= kPrFixMaxChecks) break;
    if (!check.is_object()) continue;
    auto bucket = check.find("bucket");
    // Only a string bucket equal to "fail" counts; a missing or non-string bucket skips the check
    // like any passing one.
    if (bucket == check.end() || !bucket->is_string() || bucket->get_ref<const std::string&>() != "fail") continue;
    FailedCheck f;
    f.name = string_member(check, "name", "check");
    f.workflow = string_member(check, "workflow", "");
    f.link = string_member(check, "link", "");
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<uint64_t> pr_fix_job_id(std::string_view link) {
  const size_t at = link.find("/job/");
  if (at == std::string_view::npos) return std::nullopt;
  // The 5 skips "/job/" itself. For ".../runs/7/job/123?x" the rest is "123?x", n stops at 3 and
  // the id is 123; "/job/abc" gives n == 0 and nothing.
  const std::string_view rest = link.substr(at + 5);
  size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  return parse_u64_decimal(rest.substr(0, n));
}

std::string pr_fix_log_tail(std::string_view log) {
  constexpr size_t kPrFixLogLines = 80;
  constexpr size_t kPrFixLogBytes = 4096;
  // Redaction runs on the whole log before any cut, so a secret that straddles a cut point is
  // still masked.
  const std::string redacted = redact_secrets_to_string(log);
  const std::vector<std::string_view> lines = split_lines(redacted);
  const size_t first = lines.size() > kPrFixLogLines ? lines.size() - kPrFixLogLines : 0;
  std::string tail;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) tail += '\n';
    tail += lines[i];
  }
  if (tail.size() <= kPrFixLogBytes) return tail;
  size_t start = tail.size() - kPrFixLogBytes;
  while (start < tail.size() && is_continuation(tail[start])) ++start;
  return tail.substr(start);
}

std::string pr_fix_prompt(uint64_t number, const json& pull_request, const std::vector<FailedCheck>& checks) {
  constexpr size_t kPrFixPromptMaxBytes = 24576;
  const std::string title = pull_request.is_object() ? string_member(pull_request, "title", "") : std::string();
  std::string out = fmt::format(
      "Fix the failing CI checks on PR #{} ({}).\nThis is an isolated Git worktree checked out at the PR's head "
      "commit. Make the minimal changes needed to turn these checks green and commit them. Do not modify CI "
      "configuration or the checks themselves to mask a failure.\n\nFailed checks ({}):\n",
      number, title, checks.size());
  for (const FailedCheck& check : checks) {
    out += fmt::format("\n- {} ({})\n", check.name, check.workflow.empty() ? "check" : check.workflow);
    // A tail that is absent or only whitespace gets the unavailable note rather than an empty code
    // block.
    if (check.log_tail && !trim(*check.log_tail).empty()) {
      out += "  Log tail:\n  ```\n";
      for (std::string_view line : text_lines(*check.log_tail)) {
        out += "  ";
        out += line;
        out += '\n';
      }
      out += "  ```\n";
    } else {
      out += "  (log unavailable \xE2\x80\x94 inspect the check directly)\n";
    }
  }
  // The limit is applied to the finished prompt, so with many long tails the last checks are what
  // gets cut.
  return truncate_with_marker(out, kPrFixPromptMaxBytes);
}

}  // namespace qh
