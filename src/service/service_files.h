#pragma once
// What the background service consists of on disk, and the pure functions
// that produce and read it: the launchd property list, the systemd unit
// (a user unit, or a system unit printed for an administrator), the private
// settings file `service.env` and the server's command line.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/socket_address.h"

namespace qh {

class CommandRunner;

// The validated description of what the service runs.
struct ServiceSpec {
  std::filesystem::path exe;  // what the service manager starts
  std::string path_env;       // the PATH given to the service, maybe empty
  SocketAddress bind;         // loopback, non-zero port
  bool at_login = false;
};

// The launchd label: the product's web domain reversed, then ".mcp-serve".
const std::string& service_label();
// The address the unit's Documentation= line names.
const std::string& service_documentation_url();
// The systemd unit name.
inline constexpr std::string_view kSystemdUnitName = "quillhart-mcp.service";

// `service.env` and `logs/mcp-serve.log` in the data home.
std::filesystem::path service_env_path(const std::filesystem::path& data_home);
std::filesystem::path service_log_path(const std::filesystem::path& data_home);

// The two comment lines `service.env` is created with.
std::string_view service_env_template();

// "mcp", "serve", "--bind" and the address text.
std::vector<std::string> mcp_serve_args(const SocketAddress& bind);

// "&", "<", ">", '"' and "'" as XML entities.
std::string xml_escape(std::string_view text);

std::string render_launchd_plist(const ServiceSpec& spec, const std::filesystem::path& data_home);

// `plutil -lint` of a written property list: "plutil rejected {}: {}" with
// the path and plutil's trimmed output on a non-zero exit.
Status plutil_lint(CommandRunner& runner, const std::filesystem::path& plist);

// Where a word stands on an ExecStart= line: systemd expands "$" only in
// the arguments, never in the program.
enum class ExecWord { Program, Argument };

// One command-line element as a unit file needs it: "\\", '"', "%" escaped
// ("$" too in an argument), in double quotes when it holds a space, a quote
// or a backslash. A control character fails with "cannot put {} in a
// systemd unit".
Result<std::string> systemd_exec_arg(std::string_view element, ExecWord word = ExecWord::Argument);

// `"NAME=value"` with "\\", '"' and "%" escaped; a control character fails
// with "cannot put the {} value in a systemd unit".
Result<std::string> systemd_env_assignment(std::string_view name, std::string_view value);

// The user unit without an account name; the system unit for `account`.
Result<std::string> render_systemd_unit(const ServiceSpec& spec, const std::filesystem::path& data_home,
                                        const std::optional<std::string>& account);

// The (name, value) pairs of `service.env` in file order; a missing file
// reads as none.
Result<std::vector<std::pair<std::string, std::string>>> read_service_env(const std::filesystem::path& path);

}  // namespace qh
