/*
 * Checks sign-in per agent kind. Claude, Codex and Goose are asked through their own status
 * commands, which run with a 10-second limit and with the credential variables listed here passed
 * beside the allow-list. The other kinds are judged from files in the config directory, from token
 * variables, or by a fixed message. Every path returns a SignInStatus rather than an error, and
 * failures along the way are logged at debug level.
 */
#include "adapters/install/sign_in.h"

#include <fmt/format.h>

#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "adapters/install/auth_file_status.h"
#include "adapters/shared/agent_json.h"
#include "core/env.h"
#include "core/text.h"
#include "logging/logging.h"
#include "process_group/bounded.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kStatusTimeoutSecs = 10;
// The longest detail taken from a status command's raw output, passed to truncate_with_marker.
constexpr size_t kDetailLimit = 80;

// Credentials the status commands may need, passed beside the allow-list.
constexpr std::string_view kCredentialVariables[] = {
    "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "CLAUDE_CONFIG_DIR",
    "OPENAI_API_KEY", "OPENAI_BASE_URL", "OPENAI_ORG_ID", "CODEX_HOME",
    "GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_GENAI_API_KEY", "GOOGLE_APPLICATION_CREDENTIALS",
    "XAI_API_KEY", "GROK_API_KEY", "COPILOT_GITHUB_TOKEN", "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_PROFILE",
};

Result<ChildRunResult> run_status(const AgentInstall& install, std::vector<std::string> args) {
  args.insert(args.begin(), install.binary_path.native());
  // The names are copied into the list that run_bounded_command takes as extra variables.
  std::vector<std::string> credentials(std::begin(kCredentialVariables), std::end(kCredentialVariables));
  return run_bounded_command(args, kStatusTimeoutSecs, std::move(credentials));
}

std::string member_or_question(const AgentJson& obj, const char* key) {
  const std::string* s = json_string_member(obj, key);
  // A missing or non-string member shows as "?", so the detail keeps the "method (subscription)"
  // shape.
  return s ? *s : std::string("?");
}

SignInStatus claude_sign_in(const AgentInstall& install) {
  auto run = run_status(install, {"auth", "status"});
  if (!run.ok()) {
    log_record(LogLevel::Debug, fmt::format("Claude auth status: {}", run.error().to_string()));
    // A command that could not run gives an unknown state, not a signed-out one.
    return {std::nullopt, "auth status unparseable"};
  }
  auto j = parse_agent_json(run->out_text());
  if (!j) return {std::nullopt, "auth status unparseable"};
  if (j->is_object()) {
    auto logged = j->find("loggedIn");
    // Only a boolean true counts. A missing, false or non-boolean loggedIn, or a JSON value that
    // is not an object, falls through to "not logged in".
    if (logged != j->end() && logged->is_boolean() && logged->get<bool>()) {
      return {true, fmt::format("{} ({})", member_or_question(*j, "authMethod"),
                                member_or_question(*j, "subscriptionType"))};
    }
  }
  return {false, "not logged in"};
}

SignInStatus codex_sign_in(const AgentInstall& install) {
  auto run = run_status(install, {"login", "status"});
  if (!run.ok()) log_record(LogLevel::Debug, fmt::format("Codex login status: {}", run.error().to_string()));
  // Standard output and error are searched together. A run that failed leaves empty text, and so
  // an unknown state with an empty detail.
  const std::string text = run.ok() ? run->out_text() + run->err_text() : std::string();
  for (std::string_view line : text_lines(text)) {
    // Matching ignores case and is done line by line before the negative phrase is checked, so a
    // line such as "Logged in using ..." wins and becomes the trimmed detail.
    if (ascii_lower(line).find("logged in using") != std::string::npos) return {true, std::string(trim(line))};
  }
  if (ascii_lower(text).find("not logged in") != std::string::npos) return {false, "not logged in"};
  return {std::nullopt, truncate_with_marker(trim(text), kDetailLimit)};
}

SignInStatus goose_sign_in(const AgentInstall& install) {
  auto run = run_status(install, {"info"});
  if (!run.ok()) return {false, run.error().to_string()};
  // A zero exit shows only that the agent is configured; the credentials stay in the keyring, so
  // the state stays unknown.
  if (run->exit_code() == 0) return {std::nullopt, "configured, keyring-held"};
  return {false, truncate_with_marker(run->out_text() + run->err_text(), kDetailLimit)};
}

SignInStatus copilot_sign_in(const AgentInstall& install) {
  for (const char* name : {"COPILOT_GITHUB_TOKEN", "GH_TOKEN", "GITHUB_TOKEN"}) {
    // Presence is enough: a variable set to an empty value still counts.
    if (env_raw(name)) return {std::nullopt, "token environment variable set (validity unverified)"};
  }
  std::error_code ec;
  fs::directory_iterator it(install.config_dir, ec);
  if (ec) {
    log_record(LogLevel::Debug, fmt::format("could not list {}: {}", display_path(install.config_dir), ec.message()));
  }
  // At least one entry in the config directory is taken as a likely login. A directory that cannot
  // be listed counts as empty.
  if (!ec && it != fs::directory_iterator()) return {std::nullopt, "config directory populated (login likely)"};
  return {false, "no token environment variable and empty config directory"};
}

}  // namespace

SignInStatus check_agent_sign_in(AgentKind agent, const AgentInstall& install) {
  switch (agent) {
    case AgentKind::Claude: return claude_sign_in(install);
    case AgentKind::Codex: return codex_sign_in(install);
    case AgentKind::OpenCode: return read_provider_auth_file_status(install.config_dir / "auth.json", false);
    case AgentKind::Pi:
    case AgentKind::Kilo: return read_provider_auth_file_status(install.config_dir / "auth.json", true);
    case AgentKind::Agy: {
      std::error_code ec;
      const fs::path settings = install.config_dir / "settings.json";
      const auto st = fs::status(settings, ec);
      // A missing settings file is expected and not logged; other failures are logged.
      if (ec && st.type() != fs::file_type::not_found) {
        log_record(LogLevel::Debug, fmt::format("could not examine {}: {}", display_path(settings), ec.message()));
      }
      // Any error, including a missing file, gives "never logged in". An entry of any type at that
      // path gives an unknown state.
      if (ec || st.type() == fs::file_type::not_found) return {false, "never logged in"};
      return {std::nullopt, "keyring-held OAuth (unverifiable without a probe run)"};
    }
    case AgentKind::Goose: return goose_sign_in(install);
    case AgentKind::Copilot: return copilot_sign_in(install);
    case AgentKind::Hermes:
      return {std::nullopt, "remote Hermes lane; run `quillhart hermes test` to check connectivity"};
    case AgentKind::Muse:
    case AgentKind::Kimi:
    case AgentKind::Grok:
      return {std::nullopt,
              fmt::format("login validity unverified; open {} to check native authentication", agent_kind_name(agent))};
  }
  // Reached only for a value outside the enumerators handled above.
  return {std::nullopt, ""};
}

}  // namespace qh
