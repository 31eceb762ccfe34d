/*
 * Validates automation settings and computes their due times in milliseconds.
 * validate_automation_config checks the GitHub watch first, then name, channels, interval,
 * timeout, first run and request, and finally the execution kind, returning at the first failure.
 * The scheduling functions convert minutes to milliseconds and use widened or saturating
 * arithmetic, so extreme times clamp instead of wrapping.
 */
#include "automations/automation_validation.h"

#include <limits>

#include "core/clock.h"
#include "core/random.h"
#include "core/saturating.h"
#include "core/text.h"

namespace qh {

namespace {

bool is_blank(std::string_view s) {
  // Decodes one UTF-8 character at a time, so non-ASCII spaces also count as blank; an empty
  // string is blank.
  for (size_t i = 0; i < s.size();) {
    const Utf8Char c = utf8_char_at(s, i);
    if (!is_unicode_space(c.code_point)) return false;
    i += c.size;
  }
  return true;
}

// a + k × interval, saturating at the largest signed value.
int64_t add_slots(int64_t a, uint64_t k, uint64_t interval) {
  // The 128-bit product of two 64-bit factors cannot overflow. A product above the unsigned 64-bit
  // range would push even the smallest `a` past the signed maximum, so it saturates directly.
  const unsigned __int128 product = static_cast<unsigned __int128>(k) * interval;
  if (product > std::numeric_limits<uint64_t>::max()) return std::numeric_limits<int64_t>::max();
  return saturating_add_unsigned(a, static_cast<uint64_t>(product));
}

// now - then, 0 when negative, exact over the whole signed range.
uint64_t elapsed_since(int64_t then, int64_t now) {
  if (now <= then) return 0;
  // Unsigned subtraction gives the exact gap even beyond the signed range: then at the signed
  // minimum and now at the signed maximum gives 2^64 - 1.
  return static_cast<uint64_t>(now) - static_cast<uint64_t>(then);
}

Status validate_command(const CommandExecution& cmd) {
  constexpr size_t kProgramMaxBytes = 4096;
  constexpr size_t kCommandMaxArgs = 128;
  constexpr size_t kCommandArgMaxBytes = 8192;
  constexpr size_t kCommandArgsMaxTotalBytes = 32768;
  if (cmd.program.empty() || cmd.program.front() != '/' || cmd.program.size() > kProgramMaxBytes ||
      has_control_code(cmd.program)) {
    return AppError("Choose an absolute executable path");
  }
  bool ok = cmd.args.size() <= kCommandMaxArgs;
  size_t total = 0;
  for (const auto& a : cmd.args) {
    // ok carries the argument-count result forward, and every argument is still summed, so total
    // covers them all.
    ok = ok && a.size() <= kCommandArgMaxBytes && a.find('\0') == std::string::npos;
    total += a.size();
  }
  if (!ok || total > kCommandArgsMaxTotalBytes) return AppError("Command arguments exceed the supported limits");
  return ok_status();
}

}  // namespace

bool is_valid_github_repository_slug(std::string_view text) {
  const auto part_ok = [](std::string_view part) { return is_repository_name_part(part) && part.front() != '-'; };
  const size_t slash = text.find('/');
  // Only the first slash splits: "a/b/c" leaves "b/c" as the name part, which the per-part rule
  // then judges.
  return slash != std::string_view::npos && part_ok(text.substr(0, slash)) && part_ok(text.substr(slash + 1));
}

Status github_watch_validate(const GithubWatch& watch) {
  if (watch.remote.empty() || watch.remote.size() > 200 || watch.remote.front() == '-' ||
      has_control_code(watch.remote)) {
    return AppError("Choose a configured GitHub remote");
  }
  if (!is_valid_github_repository_slug(watch.repository)) return AppError("Choose a GitHub repository as owner/name");
  bool labels_ok = watch.labels.size() <= 10;
  for (const auto& label : watch.labels) {
    labels_ok = labels_ok && !is_blank(label) && label.size() <= 100 && label.find(',') == std::string::npos &&
                !has_control_code(label);
  }
  if (!labels_ok) {
    return AppError("Use at most 10 nonempty labels, each at most 100 bytes without commas or control characters");
  }
  return ok_status();
}

Status validate_automation_config(const AutomationConfig& c) {
  // Bounds of the rules, in the units the settings use.
  constexpr size_t kAutomationNameMaxBytes = 160;
  constexpr size_t kPostToMaxChannels = 8;
  constexpr size_t kPostToChannelMaxBytes = 80;
  constexpr uint32_t kIntervalMaxMinutes = 525600;
  constexpr uint32_t kTimeoutMaxMinutes = 120;
  constexpr uint32_t kGithubIntervalMinMinutes = 5;
  constexpr int64_t kFirstRunEarliestMs = 946684800000;  // 2000-01-01T00:00:00Z
  constexpr int64_t kFirstRunLatestMs = 4133980800000;   // 2101-01-01T00:00:00Z
  // The watch is checked before any other setting; the 5-minute floor applies only to GitHub
  // triggers.
  if (const auto* gh = std::get_if<GithubTrigger>(&c.trigger)) {
    QH_TRY_STATUS(github_watch_validate(gh->watch));
    if (c.interval_minutes < kGithubIntervalMinMinutes) {
      return AppError("GitHub checks must be at least 5 minutes apart");
    }
  }
  if (is_blank(c.name) || c.name.size() > kAutomationNameMaxBytes || has_control_code(c.name)) {
    return AppError("Use a name of 1–160 bytes without control characters");
  }
  bool channels_ok = c.post_to.size() <= kPostToMaxChannels;
  for (const auto& channel : c.post_to) {
    channels_ok = channels_ok && !is_blank(channel) && channel.size() <= kPostToChannelMaxBytes;
  }
  if (!channels_ok) return AppError("postTo channels must be 1–80 bytes, at most 8 of them");
  if (c.interval_minutes < 1 || c.interval_minutes > kIntervalMaxMinutes) {
    return AppError("Run intervals must be 1 minute to 1 year");
  }
  if (c.timeout_minutes < 1 || c.timeout_minutes > kTimeoutMaxMinutes) {
    return AppError("Time limits must be 1–120 minutes");
  }
  if (c.first_run_at < kFirstRunEarliestMs || c.first_run_at > kFirstRunLatestMs) {
    return AppError("Choose a first run between 2000 and 2100");
  }
  if (c.request.size() > kRequestMaxBytes || c.request.find('\0') != std::string::npos) {
    return AppError("Run request is limited to 8192 bytes without NUL");
  }
  // An agent execution needs only a revision id that parses as a UUID; the program and argument
  // limits apply to commands only.
  if (const auto* agent = std::get_if<AgentExecution>(&c.execution)) {
    auto parsed = uuid_parse(agent->revision_id);
    if (!parsed.ok()) return std::move(parsed).error().context("Choose a saved task revision");
    return ok_status();
  }
  // Any execution that is not an agent one is taken as a command here.
  return validate_command(std::get<CommandExecution>(c.execution));
}

int64_t automation_first_due_at(const AutomationTrigger& trigger, int64_t first_run_at, uint32_t interval_minutes,
                                int64_t now) {
  // GitHub triggers are not aligned to interval slots; they are due at the first run or now,
  // whichever is later.
  if (std::holds_alternative<GithubTrigger>(trigger)) return std::max(first_run_at, now);
  if (first_run_at >= now) return first_run_at;
  const uint64_t interval = static_cast<uint64_t>(interval_minutes) * static_cast<uint64_t>(kMinuteMs);
  // validate_automation_config rejects a zero interval; here it makes the run due now instead of
  // dividing by zero.
  if (interval == 0) return now;
  // Example: first run 0, interval 3,600,000 ms, now 9,000,000 gives 2 + 1 = 3 slots and a due
  // time of 10,800,000. A now exactly on a slot, 7,200,000, also gives 10,800,000, strictly after
  // now.
  const uint64_t slots = elapsed_since(first_run_at, now) / interval + 1;
  return add_slots(first_run_at, slots, interval);
}

ScheduleAdvance automation_schedule_advance(int64_t next_run_at, uint32_t interval_minutes, int64_t now) {
  const uint64_t interval = static_cast<uint64_t>(interval_minutes) * static_cast<uint64_t>(kMinuteMs);
  ScheduleAdvance out;
  // With no interval nothing advances: the stored time is both this run's slot and the next one.
  if (interval == 0) {
    out.scheduled_at = next_run_at;
    out.next_run_at = next_run_at;
    return out;
  }
  // Example: next 0, interval 3,600,000, now 9,000,000 gives 2 missed, this slot 7,200,000 and
  // next 10,800,000. When now equals next_run_at, none are missed and this run takes next_run_at
  // itself.
  out.missed_count = elapsed_since(next_run_at, now) / interval;
  out.scheduled_at = add_slots(next_run_at, out.missed_count, interval);
  out.next_run_at = saturating_add_unsigned(out.scheduled_at, interval);
  return out;
}

}  // namespace qh
