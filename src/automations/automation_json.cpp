#include "automations/automation_json.h"

#include <array>
#include <cassert>

#include <nlohmann/json.hpp>

#include "json/strict_reader.h"
#include "json/writer.h"

namespace qh {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 2> kExecutionKinds = {"agent", "command"};
constexpr std::array<std::string_view, 2> kTriggerKinds = {"interval", "github"};

template <typename E, size_t N>
Result<E> required_word(ObjectReader& r, std::string_view key, const std::array<std::string_view, N>& names) {
  QH_TRY_ASSIGN(index, r.required_word(key, names));
  return static_cast<E>(index);
}

template <typename E, size_t N>
Result<E> optional_word(ObjectReader& r, std::string_view key, const std::array<std::string_view, N>& names,
                        E fallback) {
  QH_TRY_ASSIGN(index, r.optional_word(key, names));
  return index ? static_cast<E>(*index) : fallback;
}

void write_watch(JsonWriter& w, const GithubWatch& watch) {
  w.begin_object()
      .member("remote", watch.remote)
      .member("repository", watch.repository)
      .member("resource", github_resource_name(watch.resource))
      .member("activity", github_activity_name(watch.activity))
      .member("labels", watch.labels)
      .end_object();
}

json execution_value(const AutomationExecution& e) {
  if (const auto* cmd = std::get_if<CommandExecution>(&e)) {
    return json{{"kind", "command"}, {"program", cmd->program}, {"args", cmd->args}};
  }
  return json{{"kind", "agent"}, {"revisionId", std::get<AgentExecution>(e).revision_id}};
}

json trigger_value(const AutomationTrigger& t) {
  const auto* gh = std::get_if<GithubTrigger>(&t);
  if (gh == nullptr) return json{{"kind", "interval"}};
  json watch = json::object();
  watch["remote"] = gh->watch.remote;
  watch["repository"] = gh->watch.repository;
  github_watch_json_insert_resource(watch, gh->watch.resource);
  github_watch_json_insert_activity(watch, gh->watch.activity);
  watch["labels"] = gh->watch.labels;
  return json{{"kind", "github"}, {"watch", std::move(watch)}};
}

}  // namespace

std::string_view github_resource_name(GithubResource r) { return kGithubResourceNames[static_cast<size_t>(r)]; }
std::string_view github_activity_name(GithubActivity a) { return kGithubActivityNames[static_cast<size_t>(a)]; }
std::string_view fork_policy_name(ForkPolicy p) { return kForkPolicyNames[static_cast<size_t>(p)]; }
std::string_view fork_cleanup_name(ForkCleanup c) { return kForkCleanupNames[static_cast<size_t>(c)]; }

void automation_config_write(JsonWriter& w, const AutomationConfig& c) {
  w.begin_object().member("name", c.name).key("execution").begin_object();
  if (const auto* cmd = std::get_if<CommandExecution>(&c.execution)) {
    w.member("kind", "command").member("program", cmd->program).member("args", cmd->args);
  } else {
    w.member("kind", "agent").member("revisionId", std::get<AgentExecution>(c.execution).revision_id);
  }
  w.end_object()
      .member("request", c.request)
      .member("intervalMinutes", c.interval_minutes)
      .member("firstRunAt", c.first_run_at)
      .member("timeoutMinutes", c.timeout_minutes)
      .member("enabled", c.enabled)
      .key("trigger")
      .begin_object();
  if (const auto* gh = std::get_if<GithubTrigger>(&c.trigger)) {
    w.member("kind", "github").key("watch");
    write_watch(w, gh->watch);
  } else {
    w.member("kind", "interval");
  }
  w.end_object()
      .key("fork")
      .begin_object()
      .member("policy", fork_policy_name(c.fork.policy))
      .member("cleanup", fork_cleanup_name(c.fork.cleanup))
      .end_object()
      .member("postTo", c.post_to)
      .end_object();
}

void automation_write(JsonWriter& w, const Automation& a) {
  w.begin_object().member("id", a.id).member("workspace", a.workspace).member("version", a.version).key("config");
  automation_config_write(w, a.config);
  w.member("nextRunAt", a.next_run_at).member("deleted", a.deleted).end_object();
}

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
  QH_TRY_ASSIGN(kind, required_word<size_t>(r, "kind", kExecutionKinds));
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
  QH_TRY_ASSIGN(r, ObjectReader::open_at(v, path, "struct GithubWatch"));
  GithubWatch out;
  QH_TRY_ASSIGN(remote, r.required<std::string>("remote"));
  QH_TRY_ASSIGN(repository, r.required<std::string>("repository"));
  QH_TRY_ASSIGN(resource, required_word<GithubResource>(r, "resource", kGithubResourceNames));
  QH_TRY_ASSIGN(activity, required_word<GithubActivity>(r, "activity", kGithubActivityNames));
  QH_TRY_ASSIGN(labels, r.required<std::vector<std::string>>("labels"));
  QH_TRY_STATUS(r.finish());
  out.remote = std::move(remote);
  out.repository = std::move(repository);
  out.resource = resource;
  out.activity = activity;
  out.labels = std::move(labels);
  return out;
}

Result<AutomationTrigger> deserialize_trigger(const json& v, const JsonPath& path) {
  QH_TRY_ASSIGN(r, ObjectReader::open_at(v, path, "internally tagged enum Trigger"));
  QH_TRY_ASSIGN(kind, required_word<size_t>(r, "kind", kTriggerKinds));
  // The interval form has no members of its own and skips any others.
  if (kind == 0) return AutomationTrigger(IntervalTrigger{});
  QH_TRY_ASSIGN(watch_value, r.required_value("watch"));
  QH_TRY_ASSIGN(watch, deserialize_github_watch(*watch_value, r.path_to("watch")));
  QH_TRY_STATUS(r.finish());
  return AutomationTrigger(GithubTrigger{std::move(watch)});
}

Result<ForkSettings> deserialize_fork_settings(const json& v, const JsonPath& path) {
  QH_TRY_ASSIGN(r, ObjectReader::open_at(v, path, "struct ForkSettings"));
  ForkSettings out;
  QH_TRY_ASSIGN(policy, optional_word<ForkPolicy>(r, "policy", kForkPolicyNames, ForkPolicy::NewWorktree));
  QH_TRY_ASSIGN(cleanup, optional_word<ForkCleanup>(r, "cleanup", kForkCleanupNames, ForkCleanup::AlwaysKeep));
  out.policy = policy;
  out.cleanup = cleanup;
  return out;
}

Result<AutomationConfig> deserialize_automation_config(const json& v, const JsonPath& path) {
  QH_TRY_ASSIGN(r, ObjectReader::open_at(v, path, "struct AutomationConfig"));
  AutomationConfig out;
  QH_TRY_ASSIGN(name, r.required<std::string>("name"));
  QH_TRY_ASSIGN(execution_value, r.required_value("execution"));
  QH_TRY_ASSIGN(execution, deserialize_execution(*execution_value, r.path_to("execution")));
  QH_TRY_ASSIGN(request, r.required<std::string>("request"));
  QH_TRY_ASSIGN(interval, r.required<uint32_t>("intervalMinutes"));
  QH_TRY_ASSIGN(first_run_at, r.required<int64_t>("firstRunAt"));
  QH_TRY_ASSIGN(timeout, r.required<uint32_t>("timeoutMinutes"));
  QH_TRY_ASSIGN(enabled, r.required<bool>("enabled"));
  AutomationTrigger trigger = IntervalTrigger{};
  if (const json* t = r.optional_value("trigger")) {
    QH_TRY_ASSIGN(read, deserialize_trigger(*t, r.path_to("trigger")));
    trigger = std::move(read);
  }
  ForkSettings fork{ForkPolicy::NewWorktree, ForkCleanup::AlwaysKeep};
  if (const json* f = r.optional_value("fork")) {
    QH_TRY_ASSIGN(read, deserialize_fork_settings(*f, r.path_to("fork")));
    fork = read;
  }
  QH_TRY_ASSIGN(post_to, r.optional<std::vector<std::string>>("postTo"));
  QH_TRY_STATUS(r.finish());
  out.name = std::move(name);
  out.execution = std::move(execution);
  out.request = std::move(request);
  out.interval_minutes = interval;
  out.first_run_at = first_run_at;
  out.timeout_minutes = timeout;
  out.enabled = enabled;
  out.trigger = std::move(trigger);
  out.fork = fork;
  if (post_to) out.post_to = std::move(*post_to);
  return out;
}

Result<Automation> deserialize_automation(const json& v, const JsonPath& path) {
  QH_TRY_ASSIGN(r, ObjectReader::open_at(v, path, "struct Automation"));
  Automation out;
  QH_TRY_ASSIGN(id, r.required<std::string>("id"));
  QH_TRY_ASSIGN(workspace, r.required<std::string>("workspace"));
  QH_TRY_ASSIGN(version, r.required<int64_t>("version"));
  QH_TRY_ASSIGN(config_value, r.required_value("config"));
  QH_TRY_ASSIGN(config, deserialize_automation_config(*config_value, r.path_to("config")));
  QH_TRY_ASSIGN(next_run_at, r.required<int64_t>("nextRunAt"));
  QH_TRY_ASSIGN(deleted, r.required<bool>("deleted"));
  out.id = std::move(id);
  out.workspace = std::move(workspace);
  out.version = version;
  out.config = std::move(config);
  out.next_run_at = next_run_at;
  out.deleted = deleted;
  return out;
}

Result<AutomationConfig> automation_config_from_json(std::string_view text) {
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  auto config = deserialize_automation_config(value);
  if (!config.ok()) return json_error_locate(std::move(config).error(), text);
  return config;
}

json automation_to_json_value(const Automation& a) {
  const AutomationConfig& c = a.config;
  json config = json::object();
  config["name"] = c.name;
  config["execution"] = execution_value(c.execution);
  config["request"] = c.request;
  config["intervalMinutes"] = c.interval_minutes;
  config["firstRunAt"] = c.first_run_at;
  config["timeoutMinutes"] = c.timeout_minutes;
  config["enabled"] = c.enabled;
  config["trigger"] = trigger_value(c.trigger);
  config["fork"] = json{{"policy", fork_policy_name(c.fork.policy)}, {"cleanup", fork_cleanup_name(c.fork.cleanup)}};
  config["postTo"] = c.post_to;
  json out = json::object();
  out["id"] = a.id;
  out["workspace"] = a.workspace;
  out["version"] = a.version;
  out["config"] = std::move(config);
  out["nextRunAt"] = a.next_run_at;
  out["deleted"] = a.deleted;
  return out;
}

void github_watch_json_insert_resource(json& watch, GithubResource resource) {
  watch["resource"] = github_resource_name(resource);
}

void github_watch_json_insert_activity(json& watch, GithubActivity activity) {
  watch["activity"] = github_activity_name(activity);
}

}  // namespace qh
