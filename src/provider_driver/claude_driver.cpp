// The Claude engine driver: `claude -p` with JSON output, a fixed tool
// allow-list, and the one result object it prints at the end.

#include <fmt/format.h>

#include "base/never_destroyed.h"
#include "adapters/shared/agent_json.h"
#include "core/random.h"
#include "core/text.h"
#include "provider_driver/provider_driver.h"

namespace qh {

namespace {

// Letters, digits and a few punctuation marks only: a comma would split the comma-separated
// allow-list, and a space or parenthesis would break the Bash(...) form.
bool is_tool_word_char(char c) {
  static constexpr std::string_view kExtra = "%+-./:=@_";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kExtra.find(c) != std::string_view::npos;
}

// "Bash(word word ...)", or nothing for a command that could not be written
// safely as one tool name.
std::optional<std::string> bash_tool(const std::vector<std::string>& command) {
  // An empty command, an empty word or any rejected character drops the whole command;
  // {"npm","test"} gives Bash(npm test), while {"echo","a b"} gives nothing.
  if (command.empty()) return std::nullopt;
  std::string joined;
  for (const auto& word : command) {
    if (word.empty()) return std::nullopt;
    for (char c : word) {
      if (!is_tool_word_char(c)) return std::nullopt;
    }
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return fmt::format("Bash({})", joined);
}

std::string allowed_tools(const std::vector<std::vector<std::string>>& commands) {
  // The file tools are always allowed; commands that bash_tool rejects are left out without an
  // error.
  std::string tools = "Read,Glob,Grep,Edit,Write";
  for (const auto& c : commands) {
    if (auto tool = bash_tool(c)) tools += "," + *tool;
  }
  return tools;
}

// The whole output as one object, else the last line that is a result object.
std::optional<AgentJson> result_object(std::string_view text) {
  // The whole trimmed text is tried first; otherwise lines are scanned from the end, so the last
  // result line wins over earlier ones.
  if (auto whole = parse_agent_json(trim(text)); whole && whole->is_object()) return whole;
  const auto lines = split_lines(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto j = parse_agent_json(trim(*it));
    if (!j || !j->is_object()) continue;
    const std::string* type = json_string_member(*j, "type");
    if (type != nullptr && *type == "result") return j;
  }
  return std::nullopt;
}

std::optional<std::string> busiest_model(const AgentJson& object) {
  const AgentJson* usage = json_object_member(object, "modelUsage");
  if (usage == nullptr || usage->empty()) return std::nullopt;
  std::optional<std::string> best;
  uint64_t best_tokens = 0;
  for (auto it = usage->begin(); it != usage->end(); ++it) {
    uint64_t tokens = 0;
    // The reader keeps non-negative integers unsigned; anything else counts as 0.
    if (const AgentJson* t = json_member(it.value(), "outputTokens"); t != nullptr && t->is_number_unsigned()) {
      tokens = t->get<uint64_t>();
    }
    // The >= lets a later entry win a tie, and the first entry is taken even with 0 tokens;
    // entries a and b with 5 tokens each give b.
    if (!best || tokens >= best_tokens) {
      best = it.key();
      best_tokens = tokens;
    }
  }
  return best;
}

std::optional<uint16_t> api_status(const AgentJson& object) {
  const AgentJson* v = json_member(object, "api_error_status");
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  const auto n = v->get<uint64_t>();
  // Only values that fit in 16 bits become a status; 70000 gives nothing.
  if (n >= 65536) return std::nullopt;
  return static_cast<uint16_t>(n);
}

class ClaudeDriver final : public ProviderDriver {
 public:
  AgentKind agent() const override { return AgentKind::Claude; }

  Result<TurnCommand> turn_command(const TurnRequest& request) const override {
    TurnCommand cmd;
    cmd.argv = {"-p", "--output-format", "json"};
    // A resumed turn validates and reuses the given id, and a new turn gets a fresh UUID, so the
    // session id is known before the child runs.
    if (request.resume_session_id) {
      QH_TRY_STATUS(validate_provider_session_id(*request.resume_session_id));
      cmd.argv.insert(cmd.argv.end(), {"--resume", *request.resume_session_id});
      cmd.session_id = *request.resume_session_id;
    } else {
      std::string id = uuid_v4();
      cmd.argv.insert(cmd.argv.end(), {"--session-id", id});
      cmd.session_id = std::move(id);
    }
    cmd.argv.insert(cmd.argv.end(), {"--permission-mode", "dontAsk", "--allowedTools",
                                     allowed_tools(request.allowed_commands), "--setting-sources", "user",
                                     "--strict-mcp-config"});
    if (request.model) {
      QH_TRY_STATUS(validate_provider_model(*request.model));
      cmd.argv.insert(cmd.argv.end(), {"--model", *request.model});
    }
    // The prompt travels on standard input, not in argv.
    cmd.stdin_text = request.prompt;
    return cmd;
  }

  Result<std::vector<std::string>> preflight(const std::filesystem::path&, const std::filesystem::path&,
                                             const std::atomic<bool>&) const override {
    // Adds no arguments and runs nothing before a turn.
    return std::vector<std::string>();
  }

  ParsedTurnOutput parse_output(std::string_view text) const override {
    ParsedTurnOutput out;
    auto found = result_object(text);
    // Without a result object every field keeps its default, outcome included.
    if (!found) return out;
    const AgentJson& o = *found;
    const std::string* subtype_member = json_string_member(o, "subtype");
    const std::string subtype = subtype_member != nullptr ? *subtype_member : std::string();
    const AgentJson* is_error = json_member(o, "is_error");
    const std::string* type = json_string_member(o, "type");
    // Any one of three signs marks a failure: is_error true, a subtype beginning with "error", or
    // type "error".
    const bool failed = (is_error != nullptr && is_error->is_boolean() && is_error->get<bool>()) ||
                        subtype.starts_with("error") || (type != nullptr && *type == "error");
    if (failed) {
      out.outcome = TurnOutcome::Failed;
      if (auto result = json_trimmed_string_member(o, "result")) {
        out.failure_message = std::move(result);
      } else if (const AgentJson* error = json_object_member(o, "error");
                 error != nullptr && json_trimmed_string_member(*error, "message")) {
        out.failure_message = json_trimmed_string_member(*error, "message");
      } else {
        // Last resort: the subtype with underscores turned to spaces, so error_max_turns becomes
        // "error max turns"; an absent subtype gives an empty message.
        std::string message = subtype;
        for (char& c : message) {
          if (c == '_') c = ' ';
        }
        out.failure_message = std::move(message);
      }
    } else if (is_error != nullptr && is_error->is_boolean()) {
      out.outcome = TurnOutcome::Succeeded;
    }
    out.api_error_status = api_status(o);
    out.session_id = json_trimmed_string_member(o, "session_id");
    out.model = busiest_model(o);
    // The result text of a failed turn is reported only as the failure message, never as result
    // text.
    if (!failed) out.result_text = json_trimmed_string_member(o, "result");
    return out;
  }

  std::vector<CapabilityProbe> capability_probes() const override {
    // One probe run with --help, naming every flag turn_command passes, plus the fixed value for
    // the two it always sets.
    return {{{"--help"},
             {{"-p", {}},
              {"--output-format", "json"},
              {"--permission-mode", "dontAsk"},
              {"--session-id", {}},
              {"--resume", {}},
              {"--allowedTools", {}},
              {"--setting-sources", {}},
              {"--strict-mcp-config", {}},
              {"--model", {}}}}};
  }
};

}  // namespace

const ProviderDriver& claude_driver() {
  // One instance made on first use and never destroyed, so the returned reference stays valid
  // through program exit.
  static const NeverDestroyed<ClaudeDriver> driver;
  return *driver;
}

}  // namespace qh
