#pragma once
// Environment preparation shared by every child the program starts: the
// fixed allow-list that replaces an inherited environment for the strictest
// children, and the PWD a child is told it runs in.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qh {

class ChildCommand;

// The variables a child keeps when its environment is reduced, in order.
inline constexpr std::array<std::string_view, 37> kCommandEnvAllowlist = {
    "PATH", "HOME", "USER", "LOGNAME", "SHELL", "TMPDIR", "TMP", "TEMP", "LANG", "LC_ALL", "LC_CTYPE",
    "LC_MESSAGES", "TERM", "TZ", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
    "XDG_STATE_HOME", "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE",
    "NIX_SSL_CERT_FILE", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY", "http_proxy", "https_proxy",
    "no_proxy", "all_proxy", "SYSTEMROOT", "WINDIR", "COMSPEC", "PATHEXT", "NO_COLOR",
};

// True when `name` (as text) equals one of the allow-listed names or one of
// `extra`, ignoring ASCII letter case.
bool env_var_allowed(std::string_view name, const std::vector<std::string>& extra);

// Replaces the command's environment with the allow-listed variables of the
// current process (plus `extra` names), name and value exactly as the
// environment holds them. Earlier settings and removals on the command are
// discarded, so anything the child must receive is set afterwards.
void command_env_allowlist(ChildCommand& cmd, const std::vector<std::string>& extra);

// Sets the command's PWD to `dir` made absolute: an absolute path as it is,
// a relative one joined to the current directory (left relative when that
// cannot be read). The child's working directory is not changed.
void command_set_cwd_with_pwd(ChildCommand& cmd, const std::filesystem::path& dir);

}  // namespace qh
