#pragma once
// `quillhart service`: `mcp serve` kept running as a loopback service of the
// current user (a systemd user unit on Linux, a launchd agent on macOS).

#include <filesystem>
#include <string>

#include "base/result.h"
#include "service/service_args.h"
#include "service/service_files.h"

namespace qh {

struct CommandContext;
struct ServiceContext;

Status service_command_run(const ServiceArgs& args, CommandContext& ctx);

// The same with the service context given: tests answer for the service
// manager's programs and for the key probe.
Status service_command_run_with(const ServiceArgs& args, CommandContext& ctx, ServiceContext& service);

// The spec of a service on `bind`: loopback only ("the service listens on
// loopback only, not {}; ..."), a fixed port ("choose a fixed port, ...").
Result<ServiceSpec> validate_service_bind(const SocketAddress& bind, bool at_login, std::filesystem::path exe,
                                          std::string path_env);

// What the service manager should start: the install's command link when
// this program was installed by the install script (so that an update that
// switches the link switches the service), else the running program.
Result<std::filesystem::path> service_exe_path();

// Whether some API key in the data home's auth store can authenticate now;
// false without a store.
Result<bool> api_key_can_authenticate(const std::filesystem::path& data_home);

}  // namespace qh
