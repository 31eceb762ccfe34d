#pragma once
// The layer between the `service` command and the service manager: start,
// stop, restart, status and logs through launchctl or `systemctl --user`,
// every program run through the context's CommandRunner, and how their
// output is read.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "service/command_runner.h"

namespace qh {

struct ServiceManager {
  enum class Kind : uint8_t { Launchd, SystemdUser };
  Kind kind = Kind::SystemdUser;
  uint32_t uid = 0;  // launchd: the calling user's id
};

// Answers whether an API key can authenticate to the server.
class KeyProbe {
 public:
  virtual ~KeyProbe() = default;
  virtual Result<bool> can_authenticate() = 0;
};

// What every service subcommand works with, resolved once.
struct ServiceContext {
  std::filesystem::path home;         // HOME, or "/" when unset
  std::filesystem::path data_home;
  std::filesystem::path config_home;  // XDG_CONFIG_HOME (absolute) or ~/.config
  ServiceManager manager;
  std::chrono::milliseconds health_wait{10000};
  CommandRunner& runner;
  KeyProbe& key_probe;
};

struct ServiceStatus {
  std::string detail;
  std::optional<uint32_t> pid;
  bool running = false;
};

// "quillhart admin key create ..." as the user is told to run it.
inline constexpr std::string_view kOperatorKeyCommand =
    "quillhart admin key create --tenant local --kind operator --scope read,execute";

// `gui/<uid>` and `gui/<uid>/<label>`.
std::string launchd_domain(const ServiceManager& manager);
std::string launchd_target(const ServiceManager& manager);

// The user unit file: `<config_home>/systemd/user/quillhart-mcp.service`.
std::filesystem::path systemd_user_unit_path(const std::filesystem::path& config_home);

// The value of `key = value` in `launchctl print` output: the first trimmed
// line that starts with the key followed by optional white space and "=".
std::optional<std::string> launchctl_print_value(std::string_view output, std::string_view key);
// The value of `key=value` in `systemctl show` output, untrimmed; empty when
// the key is absent.
std::string systemctl_show_value(std::string_view output, std::string_view key);

// `systemctl --user` with the arguments; a non-zero exit fails, a bus error
// with the cannot-reach message.
Result<ChildRunResult> systemctl_user(ServiceContext& ctx, const std::vector<std::string>& args);

// The status read from `launchctl print` and `systemctl show` output.
ServiceStatus launchd_status_from_print(const ChildRunResult& output);
ServiceStatus systemd_status_from_show(std::string_view output);

Status service_start(ServiceContext& ctx, const std::filesystem::path& unit);
Status service_stop(ServiceContext& ctx);
Status service_restart(ServiceContext& ctx, const std::filesystem::path& unit);
Result<ServiceStatus> service_status(ServiceContext& ctx);
Result<std::string> read_service_logs(ServiceContext& ctx, uint64_t lines);

}  // namespace qh
