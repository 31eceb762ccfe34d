/*
 * Chooses which inherited environment variables a child should lose and marks them removed on a
 * ChildCommand. selected tests each name, case-insensitively in ASCII, and each value against four
 * cumulative levels. A value shaped like the program's API key is removed at every level.
 * sanitized_child_env reads the environment once, at the call, so variables the parent sets later
 * are not covered.
 */
#include "process_group/child_env.h"

#include <array>
#include <string>

#include "core/text.h"
#include "platform/platform.h"
#include "process_group/child_command.h"

namespace qh {

namespace {

bool contains_any(std::string_view haystack, const auto& words) {
  for (std::string_view w : words) {
    if (haystack.find(w) != std::string_view::npos) return true;
  }
  return false;
}

bool is_lower_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_github_token_name(std::string_view upper) {
  return upper == "GH_TOKEN" || upper == "GITHUB_TOKEN" || upper == "GH_ENTERPRISE_TOKEN" ||
         upper == "GITHUB_ENTERPRISE_TOKEN";
}

// The product list adds KEY, which is only applied to names with the product prefix. At AllSecrets
// an unprefixed name matches only the other words, so SSH_KEY_PATH stays.
constexpr std::array<std::string_view, 10> kProductSecretWords = {
    "KEY", "TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL", "API_KEY", "APIKEY", "PRIVATE_KEY", "DSN"};
constexpr std::array<std::string_view, 9> kSecretWords = {
    "TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL", "API_KEY", "APIKEY", "PRIVATE_KEY", "DSN"};

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Levels are compared as integers, so each includes the lower ones. For gh_token the upper-cased
// name is GH_TOKEN: it is removed at GithubTokens and AllSecrets and kept at ProductSecrets.
bool selected(std::string_view name, std::string_view value, ChildEnvScrub level) {
  const std::string upper = ascii_upper(name);
  if (upper == "QUILLHART_MCP_TOKEN") return true;
  if (is_product_api_key(value)) return true;
  const auto lvl = static_cast<uint8_t>(level);
  if (lvl >= 1 && is_product_secret_env_name(name)) return true;
  if (lvl >= 2 && is_github_token_name(upper)) return true;
  if (lvl >= 3 && contains_any(upper, kSecretWords)) return true;
  return false;
}

}  // namespace

// The explicit path is returned as given, with no check that it exists.
Result<std::filesystem::path> locate_own_executable(const std::optional<std::filesystem::path>& explicit_path) {
  if (explicit_path) return *explicit_path;
  auto exe = platform::current_executable_path();
  if (!exe.ok()) return AppError("cannot locate the quillhart binary: " + exe.error().to_string());
  return std::move(exe).value();
}

// The fourth part is everything after the third underscore, so a key with a further underscore
// fails its hex check. Surrounding whitespace is trimmed first.
bool is_product_api_key(std::string_view value) {
  const std::string_view v = trim(value);
  // Split at the first three underscores into exactly four parts.
  std::array<std::string_view, 4> parts;
  std::string_view rest = v;
  for (int i = 0; i < 3; ++i) {
    const size_t us = rest.find('_');
    if (us == std::string_view::npos) return false;
    parts[i] = rest.substr(0, us);
    rest.remove_prefix(us + 1);
  }
  parts[3] = rest;
  return parts[0] == "qhk" && (parts[1] == "op" || parts[1] == "tn" || parts[1] == "mc") && parts[2].size() == 12 &&
         is_lower_hex(parts[2]) && parts[3].size() == 64 && is_lower_hex(parts[3]);
}

bool is_product_secret_env_name(std::string_view name) {
  const std::string upper = ascii_upper(name);
  if (!upper.starts_with("QUILLHART_")) return false;
  return contains_any(upper, kProductSecretWords);
}

ChildCommand& sanitized_child_env(ChildCommand& cmd, ChildEnvScrub level) {
  for (auto& [name, value] : process_environment()) {
    // Tested as text; removed under the name exactly as the environment holds it.
    if (selected(utf8_lossy(name), utf8_lossy(value), level)) cmd.env_remove(name);
  }
  return cmd;
}

}  // namespace qh
