/*
 * Decides whether an installed agent program can be driven unattended, running only its version
 * and help commands and checking the help against a per-agent table of required flags.
 * verify_provider_capabilities runs the probes in a fixed order under one shared deadline and
 * refuses on the first problem. It compares the executable's size and modification time before and
 * after, so a program replaced during the check is refused. Every result is a CapabilityCheck
 * stamped with the current time, built by capability_refusal_new for a refusal or by confirmation
 * for success.
 */
#include "provider_driver/capability_check.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/never_destroyed.h"
#include "adapters/install/version_text.h"
#include "core/clock.h"
#include "core/text.h"
#include "logging/logging.h"
#include "platform/platform.h"
#include "provider_driver/capability_probe.h"
#include "provider_driver/help_flags.h"
#include "provider_driver/provider_driver.h"

namespace qh {

namespace {

using Clock = std::chrono::steady_clock;

// What one agent's unattended command line needs its help to declare.
struct UnattendedFlags {
  // The arguments that make the program print the help that the flags are checked against.
  std::vector<std::string> help_args;
  // Each flag must be declared; a flag given with a value must also show that value as a token in
  // its help entry.
  std::vector<RequiredFlag> required;
  // When set, this word must appear in the first eight lines of that same help.
  std::optional<std::string_view> subcommand;
};

// Codex, OpenCode, Goose, Muse and Kilo are checked against a subcommand's help, so their spec
// also records the subcommand; the other kinds use top-level `--help`. Hermes gets an empty spec,
// with no help arguments and no required flags.
UnattendedFlags unattended_flags(AgentKind agent) {
  auto f = [](std::string flag, std::optional<std::string> value = std::nullopt) {
    return RequiredFlag{std::move(flag), std::move(value)};
  };
  switch (agent) {
    case AgentKind::Claude:
      return {{"--help"}, {f("-p"), f("--output-format", "json"), f("--permission-mode", "dontAsk")}, {}};
    case AgentKind::Codex:
      return {{"exec", "--help"}, {f("--json"), f("--sandbox", "workspace-write")}, "exec"};
    case AgentKind::OpenCode: return {{"run", "--help"}, {f("--format", "json")}, "run"};
    case AgentKind::Agy:
      return {{"--help"},
              {f("--sandbox"), f("--mode", "accept-edits"), f("--output-format", "json"), f("--print")},
              {}};
    case AgentKind::Pi: return {{"--help"}, {f("--mode", "json"), f("--print")}, {}};
    case AgentKind::Goose: return {{"run", "--help"}, {f("--no-session"), f("-q"), f("-t")}, "run"};
    case AgentKind::Copilot:
    case AgentKind::Grok: return {{"--help"}, {f("--output-format", "json"), f("-p")}, {}};
    case AgentKind::Muse: return {{"exec", "--help"}, {f("--json")}, "exec"};
    case AgentKind::Kilo: return {{"run", "--help"}, {f("--format", "json")}, "run"};
    case AgentKind::Kimi: return {{"--help"}, {f("--prompt"), f("--output-format", "stream-json")}, {}};
    case AgentKind::Hermes: break;
  }
  return {};
}

// The major versions whose flags were last verified by hand.
std::optional<unsigned long long> last_verified_major(AgentKind agent) {
  // Kinds not listed have no expected major, so provider_version_warning warns for them only when
  // the version is unknown.
  switch (agent) {
    case AgentKind::Claude: return 2;
    case AgentKind::Codex: return 0;
    case AgentKind::OpenCode: return 2;
    case AgentKind::Agy: return 1;
    case AgentKind::Copilot: return 1;
    default: return std::nullopt;
  }
}

// Size and nanosecond modification time of the executable, taken before and after the probes.
struct FileStamp {
  off_t size = 0;
  int64_t mtime_ns = 0;
};

// A stat failure is logged at debug level with the errno text and gives nothing, which the caller
// turns into a refusal.
std::optional<FileStamp> stamp_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    log_record(LogLevel::Debug, fmt::format("capability check: cannot stat {}: {}", display_path(p),
                                            AppError::from_errno(errno).to_string()));
    return std::nullopt;
  }
  return FileStamp{st.st_size, platform::stat_modified_nanos(st)};
}

bool same_stamp(const FileStamp& a, const FileStamp& b) {
  return a.size == b.size && a.mtime_ns == b.mtime_ns;
}

// The first refusal reason among the unattended flags, or nothing.
std::optional<std::string> missing_flag(const std::map<std::string, std::string>& index,
                                        const std::vector<RequiredFlag>& required) {
  // Flags are checked in table order and the loop stops at the first problem, so only one reason
  // is reported even when several flags are missing. A missing flag and an unconfirmed value get
  // different messages.
  for (const auto& r : required) {
    auto it = index.find(r.flag);
    if (it == index.end()) return fmt::format("Installed help does not declare required option {}", r.flag);
    if (r.value && !help_text_has_token(it->second, *r.value)) {
      return fmt::format("Installed help does not confirm {} supports {}", r.flag, *r.value);
    }
  }
  return std::nullopt;
}

bool subcommand_confirmed(std::string_view help, std::string_view word) {
  int seen = 0;
  for (std::string_view line : text_lines(help)) {
    if (seen++ == 8) break;
    if (help_text_has_token(line, word)) return true;
  }
  return false;
}

// The single success form. Without a version the sentence says "(version unreported)", unlike the
// refusal's "(version unknown)".
CapabilityCheck confirmation(AgentKind agent, std::optional<std::string> version) {
  CapabilityCheck c;
  c.agent = agent;
  c.ok = true;
  c.detail = fmt::format(
      "{} {}: installed help confirms the unattended launch format and requested flags. Checked before activation "
      "and again before each provider run. Authentication and native integrations can still block execution; this "
      "check does not assess task completion.",
      agent_kind_name(agent), version ? *version : std::string("(version unreported)"));
  c.version = std::move(version);
  c.checked_at = rfc3339_utc_offset_now();
  return c;
}

}  // namespace

std::optional<std::string> capability_version_in(std::string_view output) {
  // Matches the first number of two or three dotted parts, each up to five digits, with an
  // optional hyphen suffix of up to 40 characters. "tool 1.2.3-beta.1 (build)" gives
  // "1.2.3-beta.1". \b needs a non-word character before the digits, so the "2.0" in "v2.0" is not
  // matched there. The regex is compiled once and never destroyed.
  static const NeverDestroyed<RE2> re(R"(\b[0-9]{1,5}\.[0-9]{1,5}(?:\.[0-9]{1,5})?(?:-[A-Za-z0-9.-]{1,40})?)");
  re2::StringPiece input(output.data(), output.size());
  re2::StringPiece match;
  if (!re->Match(input, 0, input.size(), RE2::UNANCHORED, &match, 1)) return std::nullopt;
  return std::string(match.data(), match.size());
}

std::chrono::seconds capability_check_budget() {
  return std::getenv("CI") != nullptr ? std::chrono::seconds(36) : std::chrono::seconds(12);
}

CapabilityCheck capability_refusal_new(AgentKind agent, std::optional<std::string> version, std::string_view reason) {
  CapabilityCheck c;
  c.agent = agent;
  c.ok = false;
  c.detail = fmt::format(
      "{} {} cannot run this automation: {}. Update or repair the provider CLI, then review again. No model prompt "
      "was submitted.",
      agent_kind_name(agent), version ? *version : std::string("(version unknown)"), reason);
  c.version = std::move(version);
  c.checked_at = rfc3339_utc_offset_now();
  return c;
}

CapabilityCheck verify_provider_capabilities(AgentKind agent, const std::filesystem::path& executable,
                                             const std::filesystem::path& dir, const std::atomic<bool>& cancel) {
  // One deadline is fixed here and passed to every probe, so the version, subcommand help and
  // Codex top-level help share one budget.
  const auto deadline = Clock::now() + capability_check_budget();
  // The first stamp is taken before any probe runs; an executable that cannot be stat'ed is
  // refused without a version.
  const auto before = stamp_of(executable);
  if (!before) return capability_refusal_new(agent, std::nullopt, "Provider executable is unavailable");

  auto version_out = run_capability_probe(executable, dir, {"--version"}, cancel, deadline);
  if (!version_out.ok()) return capability_refusal_new(agent, std::nullopt, version_out.error().message());
  // Version output with no recognisable number is not a refusal; the check goes on with no
  // version.
  std::optional<std::string> version = capability_version_in(*version_out);

  const UnattendedFlags spec = unattended_flags(agent);
  auto help = run_capability_probe(executable, dir, spec.help_args, cancel, deadline);
  if (!help.ok()) return capability_refusal_new(agent, version, help.error().message());
  std::optional<std::string> top_help;
  // Only Codex needs a second help text, the top-level one, because the approval-policy flag is
  // looked up there.
  if (agent == AgentKind::Codex) {
    auto top = run_capability_probe(executable, dir, {"--help"}, cancel, deadline);
    if (!top.ok()) return capability_refusal_new(agent, version, top.error().message());
    top_help = std::move(*top);
  }

  const auto index = help_flag_index(*help);
  // A Kimi help that declares --print is refused before the flag table is checked.
  if (agent == AgentKind::Kimi && index.contains("--print")) {
    return capability_refusal_new(agent, version,
                                  "Unattended Kimi runs require the current Kimi Code CLI; legacy kimi-cli remains "
                                  "available in native terminals");
  }
  if (auto missing = missing_flag(index, spec.required)) return capability_refusal_new(agent, version, *missing);
  // The subcommand is confirmed on the same help text the flags were read from.
  if (spec.subcommand && !subcommand_confirmed(*help, *spec.subcommand)) {
    return capability_refusal_new(agent, version, "Installed help did not confirm the required unattended subcommand");
  }
  if (top_help) {
    const auto top_index = help_flag_index(*top_help);
    auto it = top_index.find("--ask-for-approval");
    // The flag must be declared, and its help entry must show the token "never".
    if (it == top_index.end() || !help_text_has_token(it->second, "never")) {
      return capability_refusal_new(agent, version, "Installed Codex help does not confirm the never approval policy");
    }
  }

  // The second stamp is taken after all probes; any change in size or mtime means the help may not
  // describe the program that would run.
  const auto after = stamp_of(executable);
  if (!after) return capability_refusal_new(agent, version, "Provider executable became unavailable");
  if (!same_stamp(*before, *after)) {
    return capability_refusal_new(agent, version, "Provider executable changed during capability verification");
  }
  return confirmation(agent, std::move(version));
}

std::optional<std::string> provider_version_warning(AgentKind agent, std::string_view version) {
  // A version that is whitespace-only or the literal "unknown" warns for every kind, before the
  // per-kind lookup.
  if (trim(version).empty() || version == "unknown") {
    return std::string("version unknown — flags may have drifted; run `bash scripts/agent-smoke.sh`");
  }
  const auto expected = last_verified_major(agent);
  if (!expected) return std::nullopt;
  // A version whose leading major cannot be read gives no warning. For Claude, with 3 read from
  // "3.1.0", the warning compares v3 with v2, while "2.9" gives none.
  const auto found = parse_leading_version_major(version);
  if (!found || *found == *expected) return std::nullopt;
  return fmt::format("v{} differs from last flag-verified v{} — run `bash scripts/agent-smoke.sh` before relying on "
                     "headless flags",
                     *found, *expected);
}

}  // namespace qh
