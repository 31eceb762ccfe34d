/*
 * Encodes and decodes automation definitions as JSON through field tables. Each record type lists
 * its members once, with their JSON keys and codecs, and the same table drives both
 * json_write_record and the readers. Executions and triggers get codec structs whose write emits
 * kind first, and fork settings get one of their own; each read defers to the deserialize
 * functions below. The settings, execution and GitHub trigger readers call finish() to refuse
 * unknown keys. Fork settings and whole automations skip unknown keys, and missing fork members
 * take kForkDefaults.
 */
#include "automations/automation_json.h"

#include <array>
#include <cassert>

#include <nlohmann/json.hpp>

#include "json/strict_reader.h"
#include "json/writer.h"
#include "logging/log_macros.h"

namespace qh {

namespace {

using nlohmann::json;

// Order carries meaning: required_word returns the matched position, so 0 is agent or interval and
// 1 is command or github. Reordering these arrays flips the readers' branches.
constexpr std::array<std::string_view, 2> kExecutionKinds = {"agent", "command"};
constexpr std::array<std::string_view, 2> kTriggerKinds = {"interval", "github"};

// One table serves writing and reading, so the written key order is the row order here.
constexpr JsonField<GithubWatch> kWatchFields[] = {
    json_field<&GithubWatch::remote>("remote"),
    json_field<&GithubWatch::repository>("repository"),
    json_field<&GithubWatch::resource, GithubResourceJson>("resource"),
    json_field<&GithubWatch::activity, GithubActivityJson>("activity"),
    json_field<&GithubWatch::labels>("labels"),
};

// Absent members keep what the reader starts from (see ForkSettings).
constexpr JsonField<ForkSettings> kForkFields[] = {
    json_field<&ForkSettings::policy, ForkPolicyJson>("policy", JsonPresence::Defaulted),
    json_field<&ForkSettings::cleanup, ForkCleanupJson>("cleanup", JsonPresence::Defaulted),
};

// Tagged objects: `kind` first, then the members of that kind.
struct ExecutionJson {
  // Any alternative that is not CommandExecution is read with std::get as AgentExecution.
  static void write(JsonWriter& w, const AutomationExecution& e) {
    w.begin_object();
    if (const auto* cmd = std::get_if<CommandExecution>(&e)) {
      w.member("kind", "command").member("program", cmd->program).member("args", cmd->args);
    } else {
      w.member("kind", "agent").member("revisionId", std::get<AgentExecution>(e).revision_id);
    }
    w.end_object();
  }
  static Result<AutomationExecution> read(const json& v, const JsonPath& path) { return deserialize_execution(v, path); }
};

struct TriggerJson {
  static void write(JsonWriter& w, const AutomationTrigger& t) {
    w.begin_object();
    // A GitHub trigger writes watch as a nested object through the watch table. The interval form
    // writes only its kind, matching a reader that accepts it with no other members.
    if (const auto* gh = std::get_if<GithubTrigger>(&t)) {
      w.member("kind", "github").key("watch");
      json_write_record(w, gh->watch, kWatchFields);
    } else {
      w.member("kind", "interval");
    }
    w.end_object();
  }
  static Result<AutomationTrigger> read(const json& v, const JsonPath& path) { return deserialize_trigger(v, path); }
};

struct ForkJson {
  // Both fork members are always written, so the defaults only matter when reading.
  static void write(JsonWriter& w, const ForkSettings& f) { json_write_record(w, f, kForkFields); }
  static Result<ForkSettings> read(const json& v, const JsonPath& path) { return deserialize_fork_settings(v, path); }
};

constexpr JsonField<AutomationConfig> kConfigFields[] = {
    json_field<&AutomationConfig::name>("name"),
    json_field<&AutomationConfig::execution, ExecutionJson>("execution"),
    json_field<&AutomationConfig::request>("request"),
    json_field<&AutomationConfig::interval_minutes>("intervalMinutes"),
    json_field<&AutomationConfig::first_run_at>("firstRunAt"),
    json_field<&AutomationConfig::timeout_minutes>("timeoutMinutes"),
    json_field<&AutomationConfig::enabled>("enabled"),
    json_field<&AutomationConfig::trigger, TriggerJson>("trigger", JsonPresence::Defaulted),
    json_field<&AutomationConfig::fork, ForkJson>("fork", JsonPresence::Defaulted),
    json_field<&AutomationConfig::post_to>("postTo", JsonPresence::Defaulted),
};

using ConfigJson = JsonCodec<&automation_config_write, &deserialize_automation_config>;

constexpr JsonField<Automation> kAutomationFields[] = {
    json_field<&Automation::id>("id"),
    json_field<&Automation::workspace>("workspace"),
    json_field<&Automation::version>("version"),
    json_field<&Automation::config, ConfigJson>("config"),
    json_field<&Automation::next_run_at>("nextRunAt"),
    json_field<&Automation::deleted>("deleted"),
};

// What the readers give for a missing `fork` or missing members of it.
constexpr ForkSettings kForkDefaults{ForkPolicy::NewWorktree, ForkCleanup::AlwaysKeep};

}  // namespace

// The enumerator's value indexes its name array directly, and the arrays list names in enumerator
// order; ForkPolicy::NewBranch (2) gives "new_branch".
std::string_view github_resource_name(GithubResource r) { return kGithubResourceNames[static_cast<size_t>(r)]; }
std::string_view github_activity_name(GithubActivity a) { return kGithubActivityNames[static_cast<size_t>(a)]; }
std::string_view fork_policy_name(ForkPolicy p) { return kForkPolicyNames[static_cast<size_t>(p)]; }
std::string_view fork_cleanup_name(ForkCleanup c) { return kForkCleanupNames[static_cast<size_t>(c)]; }

void automation_config_write(JsonWriter& w, const AutomationConfig& c) { json_write_record(w, c, kConfigFields); }

void automation_write(JsonWriter& w, const Automation& a) { json_write_record(w, a, kAutomationFields); }

// If finish() ever failed, a debug build stops at the assert and other builds return an empty
// string.
std::string automation_config_to_json(const AutomationConfig& config) {
  JsonWriter w;
  automation_config_write(w, config);
  auto text = std::move(w).finish();
  // Texts are written with invalid UTF-8 replaced and there are no numbers
  // the writer could refuse, so the writer has nothing to fail on.
  assert(text.ok());
  return text.ok() ? std::move(text).value() : std::string();
}

Result<AutomationExecution> deserialize_execution(const json& v, const JsonPath& path) {
  QH_TRY_ASSIGN(r, ObjectReader::open_at(v, path, "internally tagged enum Execution"));
  QH_TRY_ASSIGN(kind, r.required_word("kind", kExecutionKinds));
  // Kind 0 is "agent". A command execution needs both program and args present.
  if (kind == 0) {
    QH_TRY_ASSIGN(revision_id, r.required<std::string>("revisionId"));
    QH_TRY_STATUS(r.finish());
    return AutomationExecution(AgentExecution{std::move(revision_id)});
  }
  QH_TRY_ASSIGN(program, r.required<std::string>("program"));
  QH_TRY_ASSIGN(args, r.required<std::vector<std::string>>("args"));
  QH_TRY_STATUS(r.finish());
  return AutomationExecution(CommandExecution{std::move(program), std::move(args)});
}

Result<GithubWatch> deserialize_github_watch(const json& v, const JsonPath& path) {
  return json_read_record_at(v, path, "struct GithubWatch", kWatchFields, JsonUnknownKeys::Refuse);
}

Result<AutomationTrigger> deserialize_trigger(const json& v, const JsonPath& path) {
  QH_TRY_ASSIGN(r, ObjectReader::open_at(v, path, "internally tagged enum Trigger"));
  QH_TRY_ASSIGN(kind, r.required_word("kind", kTriggerKinds));
  // The interval form has no members of its own and skips any others.
  if (kind == 0) return AutomationTrigger(IntervalTrigger{});
  QH_TRY_ASSIGN(watch_value, r.required_value("watch"));
  // path_to("watch") extends the path, so errors inside the watch point at its place in the
  // document.
  QH_TRY_ASSIGN(watch, deserialize_github_watch(*watch_value, r.path_to("watch")));
  QH_TRY_STATUS(r.finish());
  return AutomationTrigger(GithubTrigger{std::move(watch)});
}

Result<ForkSettings> deserialize_fork_settings(const json& v, const JsonPath& path) {
  QH_TRY_ASSIGN(r, ObjectReader::open_at(v, path, "struct ForkSettings"));
  // Starting from kForkDefaults makes a missing policy read as new_worktree and a missing cleanup
  // as always_keep. No finish() call follows, so unknown keys are skipped.
  ForkSettings out = kForkDefaults;
  QH_TRY_STATUS(json_read_fields(r, out, kForkFields));
  return out;
}

Result<AutomationConfig> deserialize_automation_config(const json& v, const JsonPath& path) {
  QH_TRY_ASSIGN(r, ObjectReader::open_at(v, path, "struct AutomationConfig"));
  AutomationConfig out;
  // The fork row is Defaulted, so a missing fork leaves this value: the same defaults as
  // deserialize_fork_settings, not the InPlace of a default-made ForkSettings.
  out.fork = kForkDefaults;
  QH_TRY_STATUS(json_read_fields(r, out, kConfigFields));
  QH_TRY_STATUS(r.finish());
  return out;
}

Result<Automation> deserialize_automation(const json& v, const JsonPath& path) {
  // Ignore lets a stored automation carry keys this reader does not know.
  return json_read_record_at(v, path, "struct Automation", kAutomationFields, JsonUnknownKeys::Ignore);
}

// Reader errors get their line and column from json_error_locate; parse errors are returned as
// json_parse_strict gives them.
Result<AutomationConfig> automation_config_from_json(std::string_view text) {
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  auto config = deserialize_automation_config(value);
  if (!config.ok()) return json_error_locate(std::move(config).error(), text);
  return config;
}

// A failed write yields JSON null plus a debug log line, so callers receive null rather than an
// error.
json automation_to_json_value(const Automation& a) {
  auto value = json_record_value(a, kAutomationFields);
  if (value.ok()) return std::move(value).value();
  // Texts and integers always write.
  QH_LOG_DEBUG("automation {} did not write as a value: {}", a.id, value.error().to_string());
  return nullptr;
}

}  // namespace qh
