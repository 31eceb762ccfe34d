#pragma once
// The running program's own executable, and the removal of secrets from the
// environment a child would inherit.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace qh {

class ChildCommand;

// How much sanitized_child_env removes; each level removes everything the
// lower ones do.
enum class ChildEnvScrub : uint8_t {
  McpCredentials = 0,  // QUILLHART_MCP_TOKEN and any variable holding a product API key
  ProductSecrets = 1,  // + names that pass is_product_secret_env_name
  GithubTokens = 2,    // + GH_TOKEN, GITHUB_TOKEN, GH_ENTERPRISE_TOKEN, GITHUB_ENTERPRISE_TOKEN
  AllSecrets = 3,      // + any name holding a secret-like word
};

// The explicit path when one is given, else the running executable as the
// operating system reports it (links not resolved). Fails with "cannot
// locate the quillhart binary: {}".
Result<std::filesystem::path> locate_own_executable(const std::optional<std::filesystem::path>& explicit_path);

// Marks as removed from the command's environment every variable of the
// current process environment that the level selects. Adds nothing and
// changes no value; call it before setting what the child must receive.
ChildCommand& sanitized_child_env(ChildCommand& cmd, ChildEnvScrub level);

// True for names that start with "QUILLHART_" (any ASCII case) and contain a
// secret-like word (KEY, TOKEN, SECRET, PASSWORD, PASSWD, CREDENTIAL,
// API_KEY, APIKEY, PRIVATE_KEY, DSN).
bool is_product_secret_env_name(std::string_view name);

// True when the value, trimmed, is one of the program's own API keys:
// "qhk_", a kind (op, tn or mc), "_", 12 lower-case hex digits, "_" and 64
// lower-case hex digits.
bool is_product_api_key(std::string_view value);

}  // namespace qh
