/*
 * Decides which environment variables a started worker inherits and copies only those into a child
 * command. A name passes when its lower-cased form equals one of the fixed names, or when it has
 * the product prefix and is neither a product secret nor the MCP token name.
 * apply_worker_environment rebuilds the command's environment from those names alone.
 */
#include "automations/background/worker_env.h"

#include <string>

#include "core/text.h"
#include "process_group/child_command.h"
#include "process_group/child_env.h"

namespace qh {

namespace {

// Lower-case, so that one comparison covers every letter case.
constexpr std::string_view kAllowedNames[] = {
    // The system's own.
    "path", "home", "user", "logname", "shell", "tmpdir", "tmp", "temp", "lang", "lc_all", "lc_ctype",
    "lc_messages", "term", "tz", "xdg_config_home", "xdg_data_home", "xdg_cache_home", "xdg_runtime_dir",
    "xdg_state_home", "ssl_cert_file", "ssl_cert_dir", "curl_ca_bundle", "requests_ca_bundle", "nix_ssl_cert_file",
    "http_proxy", "https_proxy", "no_proxy", "all_proxy", "systemroot", "windir", "comspec", "pathext", "no_color",
    // GitHub and SSH.
    "gh_token", "github_token", "gh_enterprise_token", "github_enterprise_token", "ssh_auth_sock",
    // Agent providers.
    "anthropic_api_key", "anthropic_auth_token", "anthropic_base_url", "claude_config_dir", "openai_api_key",
    "openai_base_url", "openai_org_id", "codex_home", "gemini_api_key", "google_api_key", "google_genai_api_key",
    "google_application_credentials", "xai_api_key", "grok_api_key", "copilot_github_token", "aws_access_key_id",
    "aws_secret_access_key", "aws_session_token", "aws_region", "aws_default_region", "aws_profile"};

// The name is lowered before it is compared with this, so the prefix matches in any letter case.
constexpr std::string_view kProductPrefix = "quillhart_";

}  // namespace

bool worker_env_name_allowed(std::string_view raw) {
  // The name is lowered once here, so each comparison below can be an exact string match.
  const std::string name = ascii_lower(utf8_lossy(raw));
  // An empty name is rejected outright instead of being compared with every entry.
  if (name.empty()) return false;
  for (std::string_view allowed : kAllowedNames) {
    if (name == allowed) return true;
  }
  // A name passes by prefix only if the product-secret test does not flag it and it is not the MCP
  // token name, which this check refuses whatever that test says.
  return name.size() >= kProductPrefix.size() && name.starts_with(kProductPrefix) &&
         !is_product_secret_env_name(name) && name != "quillhart_mcp_token";
}

void apply_worker_environment(ChildCommand& command) {
  // Clearing first means no inherited variable reaches the worker unless the loop adds it back.
  command.env_clear();
  // Each name is tested before it is moved, so the move never affects the test.
  for (auto& [name, value] : process_environment()) {
    if (worker_env_name_allowed(name)) command.env_set(std::move(name), std::move(value));
  }
}

}  // namespace qh
