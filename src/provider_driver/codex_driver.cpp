// The Codex engine driver: `codex exec` with JSON events, the features an
// unattended turn must not use switched off, and every configured MCP server
// switched off too (asked of `codex mcp list --json` before each turn).

#include <array>

#include <fmt/format.h>

#include "base/never_destroyed.h"
#include "adapters/shared/agent_json.h"
#include "core/text.h"
#include "logging/logging.h"
#include "process_group/child_command.h"
#include "process_group/child_run.h"
#include "provider_driver/child_environment.h"
#include "provider_driver/provider_driver.h"

namespace qh {

namespace {

// Each name becomes "-c features.<name>=false", placed ahead of the subcommand in both the turn
// and the preflight.
constexpr std::array<std::string_view, 7> kDisabledFeatures = {
    "apps", "plugins", "remote_plugin", "computer_use", "browser_use", "browser_use_external", "in_app_browser",
};

// The preflight mcp list run may take at most this long.
constexpr auto kPreflightLimit = std::chrono::seconds(15);

void add_feature_switches(std::vector<std::string>& argv) {
  for (auto feature : kDisabledFeatures) {
    argv.emplace_back("-c");
    argv.push_back(fmt::format("features.{}=false", feature));
  }
}

// The name lands inside a dotted config key, so a dot or any other character outside this set
// could address a different key.
bool is_server_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The name in double quotes with backslash escapes, as a debugger shows it.
std::string quoted_for_message(std::string_view name) {
  // Quote, backslash, newline, return and tab get backslash escapes, and escape_control_chars
  // covers the other control characters. The closing quote is added afterwards so it stays
  // unescaped: a"b comes out as "a\"b".
  std::string out = "\"";
  for (char c : name) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return escape_control_chars(out) + "\"";
}

// The switch-off settings for what `mcp list --json` printed.
Result<std::vector<std::string>> mcp_switches(std::string_view stdout_bytes) {
  // The bytes must be valid UTF-8 and parse as a JSON array before any entry is read.
  if (!is_valid_utf8(stdout_bytes)) {
    return AppError("stream did not contain valid UTF-8").context("`codex mcp list --json` printed invalid UTF-8");
  }
  AgentJson list;
  try {
    list = AgentJson::parse(trim(stdout_bytes));
  } catch (const AgentJson::exception& e) {
    return AppError(e.what()).context("`codex mcp list --json` did not print a JSON list");
  }
  if (!list.is_array()) {
    return AppError("invalid type: expected a sequence").context("`codex mcp list --json` did not print a JSON list");
  }
  std::vector<std::string> args;
  // The first bad entry fails the whole call, so no partial switch list is returned;
  // [{"name":"docs"}] gives -c and mcp_servers.docs.enabled=false.
  for (const auto& entry : list) {
    const AppError no_name("an MCP server in `codex mcp list --json` has no name");
    if (!entry.is_object()) return no_name;
    // A server marked enabled false is skipped before its name is read, so it needs no valid name;
    // a missing or non-boolean enabled counts as on.
    if (const AgentJson* enabled = json_member(entry, "enabled");
        enabled != nullptr && enabled->is_boolean() && !enabled->get<bool>()) {
      continue;
    }
    const std::string* name = json_string_member(entry, "name");
    if (name == nullptr) return no_name;
    // Refuses an empty name as well as any name with a character outside letters, digits, '-' and
    // '_'.
    bool safe = !name->empty();
    for (char c : *name) safe = safe && is_server_name_char(c);
    if (!safe) {
      return AppError(fmt::format(
          "MCP server name {} cannot be turned off safely; rename it to letters, digits, '-' or '_'",
          quoted_for_message(*name)));
    }
    args.emplace_back("-c");
    args.push_back(fmt::format("mcp_servers.{}.enabled=false", *name));
  }
  return args;
}

std::optional<std::string> event_message(const AgentJson& event) {
  // Prefers error.message, then a top-level message, then error as a plain string.
  if (const AgentJson* error = json_object_member(event, "error")) {
    if (auto m = json_trimmed_string_member(*error, "message")) return m;
  }
  if (auto m = json_trimmed_string_member(event, "message")) return m;
  return json_trimmed_string_member(event, "error");
}

class CodexDriver final : public ProviderDriver {
 public:
  AgentKind agent() const override { return AgentKind::Codex; }

  Result<TurnCommand> turn_command(const TurnRequest& request) const override {
    TurnCommand cmd;
    // Global options and feature switches must precede exec. A resumed turn uses exec resume, sets
    // the sandbox through -c and takes no --cd.
    cmd.argv = {"--ask-for-approval", "never"};
    add_feature_switches(cmd.argv);
    cmd.argv.emplace_back("exec");
    if (request.resume_session_id) {
      QH_TRY_STATUS(validate_provider_session_id(*request.resume_session_id));
      cmd.argv.insert(cmd.argv.end(), {"resume", "--json", "-c", "sandbox_mode=\"workspace-write\""});
    } else {
      cmd.argv.insert(cmd.argv.end(), {"--json", "--sandbox", "workspace-write", "--cd", display_path(request.workspace)});
    }
    if (request.model) {
      QH_TRY_STATUS(validate_provider_model(*request.model));
      cmd.argv.insert(cmd.argv.end(), {"--model", *request.model});
    }
    // The session id is a positional argument after the options; a new turn leaves session_id
    // unset until parse_output finds thread.started.
    if (request.resume_session_id) {
      cmd.argv.push_back(*request.resume_session_id);
      cmd.session_id = *request.resume_session_id;
    }
    // The final "-" goes with the prompt given on standard input.
    cmd.argv.emplace_back("-");
    cmd.stdin_text = request.prompt;
    return cmd;
  }

  Result<std::vector<std::string>> preflight(const std::filesystem::path& program,
                                             const std::filesystem::path& workspace,
                                             const std::atomic<bool>& cancel) const override {
    ChildCommand cmd = command_scrub_agent_env(program, workspace);
    std::vector<std::string> args;
    add_feature_switches(args);
    args.insert(args.end(), {"mcp", "list", "--json"});
    cmd.args(args);
    cmd.env_set("NO_COLOR", "1");
    // The cancel flag is watched, so a stop request ends the listing early.
    QH_TRY_ASSIGN(run, run_child(cmd, capture_limits(kPreflightLimit, StopToken::watching(cancel))));
    if (run.exit_code() != 0) {
      log_record(LogLevel::Debug,
                 fmt::format("codex mcp list ended unclean (wait status {})", run.wait_status.value_or(-1)));
      return AppError("`codex mcp list --json` did not finish cleanly");
    }
    // Returns the switch-off arguments for every enabled server.
    return mcp_switches(run.out);
  }

  ParsedTurnOutput parse_output(std::string_view text) const override {
    ParsedTurnOutput out;
    bool turn_failed = false;
    bool turn_completed = false;
    for (std::string_view line : text_lines(text)) {
      auto event = parse_agent_json(trim(line));
      if (!event || !event->is_object()) continue;
      const std::string* type = json_string_member(*event, "type");
      const std::string_view kind = type != nullptr ? std::string_view(*type) : std::string_view();
      // Each error event overwrites the failure message, so the last one is kept; one without any
      // message replaces it with nothing.
      if (kind == "error" || kind == "turn.failed") {
        out.failure_message = event_message(*event);
        if (kind == "turn.failed") turn_failed = true;
      } else if (kind == "thread.started") {
        if (auto id = json_trimmed_string_member(*event, "thread_id")) out.session_id = std::move(id);
      } else if (kind == "item.completed") {
        const AgentJson* item = json_object_member(*event, "item");
        const std::string* item_type = item != nullptr ? json_string_member(*item, "type") : nullptr;
        if (item_type != nullptr && *item_type == "agent_message") {
          // Each agent_message item replaces the previous one, so the final message becomes the
          // result.
          if (auto t = json_trimmed_string_member(*item, "text")) out.result_text = std::move(t);
        }
      } else if (kind == "turn.completed") {
        turn_completed = true;
      }
      // Any event carrying a model updates it, so the last one wins.
      if (auto model = json_trimmed_string_member(*event, "model")) out.model = std::move(model);
    }
    // turn.failed outweighs turn.completed. With neither, a plain error message alone still marks
    // a failure, and with nothing at all the outcome stays default.
    if (turn_failed) {
      out.outcome = TurnOutcome::Failed;
    } else if (turn_completed) {
      out.outcome = TurnOutcome::Succeeded;
    } else if (out.failure_message) {
      out.outcome = TurnOutcome::Failed;
    }
    return out;
  }

  std::vector<CapabilityProbe> capability_probes() const override {
    // Four help invocations, one for each command form that turn_command or preflight uses, each
    // with the flags it must offer.
    return {
        {{"--help"}, {{"--ask-for-approval", "never"}, {"--config", {}}}},
        {{"mcp", "list", "--help"}, {{"--json", {}}}},
        {{"exec", "--help"}, {{"--json", {}}, {"--sandbox", "workspace-write"}, {"--cd", {}}, {"--model", {}}}},
        {{"exec", "resume", "--help"}, {{"--json", {}}, {"--config", {}}, {"--model", {}}}},
    };
  }
};

}  // namespace

const ProviderDriver& codex_driver() {
  // Made once on first use and never destroyed.
  static const NeverDestroyed<CodexDriver> driver;
  return *driver;
}

}  // namespace qh
