#pragma once
// Hiding this machine's file-system paths (home directories, temporary and
// system directories) from what MCP clients are sent: tool results, error
// texts, and the failure texts recorded for their jobs.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace re2 {
class RE2;
}

namespace qh {

// What stands in for a hidden path.
inline constexpr std::string_view kHostPathPlaceholder = "<host path>";

// The host-path pattern, compiled once on first use and shared by all
// threads: a delimiter (or the start of the text) kept as group 1, then
// "~/" or "/" and one of Users, home, private, var, tmp, opt, root, srv,
// mnt, Volumes, etc, usr and "/", then everything up to white space, a
// quote, "<", ">", ",", ";" or ")". White space is Unicode's.
const re2::RE2& host_path_regex();

// Every match replaced, left to right, by its delimiter and "<host path>".
std::string redact_host_paths(std::string_view text);

// In place: strings scrubbed as above; the string values of the members
// log, path, log_path, workspace, bundle_path and evidence_path replaced
// whole by "<host path>"; arrays and objects walked; keys never changed.
void redact_host_paths_in_value(nlohmann::json& value);

}  // namespace qh
