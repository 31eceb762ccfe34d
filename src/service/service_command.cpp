/*
 * Carries out each `quillhart service` subcommand against the user's service manager, launchd or
 * systemd in user mode. service_command_run builds a ServiceContext from the real environment (the
 * bounded command runner, an auth-store key probe, home and config directories, a 10-second health
 * wait) and service_command_run_with hands the chosen subcommand to one helper. The installed
 * state is the service record in the data home: install writes the definition file, then the
 * record, then registers with the manager, and start, stop, restart and uninstall all refuse to
 * act without that record. Start and restart return only once `/healthz` answers.
 */
#include "service/service_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <system_error>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/command_context.h"
#include "core/data_home.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/socket_address.h"
#include "core/text.h"
#include "json/json_output.h"
#include "json/writer.h"
#include "logging/logging.h"
#include "mcp_server/auth/auth_store.h"
#include "mcp_server/auth/keys.h"
#include "mcp_server/http/legacy_token.h"
#include "platform/platform.h"
#include "process_group/child_command.h"
#include "service/health.h"
#include "service/service_manager.h"
#include "service/service_record.h"
#include "update/install_layout.h"

namespace qh {

namespace {

// Time allowed for the connection that tests, before a start, whether another process already
// holds the port.
constexpr std::chrono::milliseconds kPortProbeLimit{500};
constexpr uint32_t kStatusProbeSecs = 2;

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The production key probe: it asks the auth store in the data home whether any active key exists,
// so tests can substitute another KeyProbe.
class AuthStoreKeyProbe final : public KeyProbe {
 public:
  explicit AuthStoreKeyProbe(std::filesystem::path data_home) : data_home_(std::move(data_home)) {}
  Result<bool> can_authenticate() override { return api_key_can_authenticate(data_home_); }

 private:
  std::filesystem::path data_home_;
};

AppError not_installed() { return AppError("no Quillhart service is installed; run `quillhart service install`"); }

// lstat inspects the link itself, so a dangling symbolic link still counts as present.
bool path_can_be_inspected(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Every kind other than Launchd is reported as systemd.
std::string manager_name(const ServiceContext& service) {
  return service.manager.kind == ServiceManager::Kind::Launchd ? "launchd" : "systemd";
}

std::string path_env_text(const CommandContext& ctx) { return ctx.env("PATH").value_or(std::string()); }

// XDG_CONFIG_HOME is used only when it expands to an absolute path; unset or relative values fall
// back to `home/.config`.
std::filesystem::path config_home_for(const CommandContext& ctx, const std::filesystem::path& home) {
  if (auto xdg = ctx.env("XDG_CONFIG_HOME")) {
    std::filesystem::path expanded = expand_tilde_path(*xdg);
    if (expanded.is_absolute()) return expanded;
  }
  return home / ".config";
}

// A missing record becomes the not-installed error, while an unreadable record passes on its own
// error.
Result<ServiceRecord> require_record(const ServiceContext& service) {
  QH_TRY_ASSIGN(record, read_service_record(service.data_home));
  if (!record) return not_installed();
  return std::move(*record);
}

// Anything already at the path is accepted unchecked; on failure an OS error number, when present,
// replaces the original error as the cause.
Status create_service_dir(const std::filesystem::path& dir) {
  if (path_can_be_inspected(dir)) return ok_status();
  auto made = create_private_dirs(dir);
  if (made.ok()) return made;
  const int os = made.error().os_error();
  AppError cause = os != 0 ? AppError::from_errno(os) : std::move(made).error();
  return std::move(cause).context(fmt::format("cannot create {}", display_path(dir)));
}

// Used on cleanup paths where an earlier error is the one reported, so a failed removal is only
// logged at debug level.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) log_record(LogLevel::Debug, fmt::format("could not remove {}: {}", display_path(path), ec.message()));
}

// Loads the written definition into the service manager; a failure leaves
// neither the definition nor the record behind.
Status register_definition(ServiceContext& service, const std::filesystem::path& unit, bool at_login) {
  // For launchd the only check here is plutil's lint of the plist; for systemd the user manager
  // reloads its units and, for at-login installs, enables the unit.
  Status loaded = [&]() -> Status {
    if (service.manager.kind == ServiceManager::Kind::Launchd) return plutil_lint(service.runner, unit);
    QH_TRY_STATUS(systemctl_user(service, {"daemon-reload"}));
    if (at_login) QH_TRY_STATUS(systemctl_user(service, {"enable", std::string(kSystemdUnitName)}));
    return ok_status();
  }();
  if (loaded.ok()) return loaded;
  // Removing both files undoes the install, so a later install does not meet the already-installed
  // refusal.
  remove_quietly(unit);
  remove_quietly(service_record_path(service.data_home));
  return std::move(loaded).error().context("the service was not installed");
}

Result<std::string> definition_text(const ServiceContext& service, const ServiceSpec& spec) {
  if (service.manager.kind == ServiceManager::Kind::Launchd) return render_launchd_plist(spec, service.data_home);
  // The systemd unit is rendered without a user, unlike print_system_unit, which names one.
  return render_systemd_unit(spec, service.data_home, std::nullopt);
}

// An at-login plist goes under ~/Library/LaunchAgents and any other under the data home's service
// directory; systemd always uses the user unit path under the config home.
std::filesystem::path definition_path(const ServiceContext& service, bool at_login) {
  if (service.manager.kind == ServiceManager::Kind::SystemdUser) return systemd_user_unit_path(service.config_home);
  const std::string file = service_label() + ".plist";
  if (at_login) return service.home / "Library" / "LaunchAgents" / file;
  return service.data_home / "service" / file;
}

Status install_service(const InstallArgs& args, CommandContext& ctx, ServiceContext& service) {
  QH_TRY_ASSIGN(exe, service_exe_path());
  std::string path_env = path_env_text(ctx);
  // An existing record blocks reinstalling before any directory or file is written.
  QH_TRY_ASSIGN(existing, read_service_record(service.data_home));
  if (existing) {
    return AppError(fmt::format("a service is already installed ({}); run `quillhart service uninstall` first to "
                                "change it",
                                display_path(existing->unit)));
  }
  // The bind is checked before anything is created, so a refused address leaves nothing behind.
  QH_TRY_ASSIGN(spec, validate_service_bind(args.bind, args.at_login, exe, std::move(path_env)));
  for (const auto& dir : {service.data_home, service.data_home / "logs", service.data_home / "service"}) {
    QH_TRY_STATUS(create_service_dir(dir));
  }
  const std::filesystem::path env_file = service_env_path(service.data_home);
  // An existing settings file is kept as it is, so a reinstall does not overwrite it.
  if (!path_can_be_inspected(env_file)) QH_TRY_STATUS(write_new_private_file(env_file, service_env_template()));

  const std::filesystem::path unit = definition_path(service, args.at_login);
  QH_TRY_ASSIGN(text, definition_text(service, spec));
  // The definition is written before the record and the record before registration, because
  // register_definition removes both when registration fails.
  QH_TRY_STATUS(write_file_atomically(unit, text));

  ServiceRecord record;
  record.bind = spec.bind;
  record.at_login = spec.at_login;
  record.manager = manager_name(service);
  record.unit = unit;
  record.exe = spec.exe;
  record.installed_at = rfc3339_utc_from_ms(clock_now_ms());
  QH_TRY_STATUS(write_service_record(service.data_home, record));
  QH_TRY_STATUS(register_definition(service, unit, spec.at_login));

  ctx.out << fmt::format("Installed {} service {} for http://{}/mcp (loopback only).\n", record.manager,
                         display_path(unit), spec.bind.to_string());
  ctx.out << fmt::format("Optional settings: {} (private, mode 0600).\n", escape_control_chars(display_path(env_file)));
  // A failed key check is logged and treated like no key: it changes only the printed hint, never
  // the outcome of the install.
  auto can = api_key_can_authenticate(service.data_home);
  if (!can.ok()) log_record(LogLevel::Debug, fmt::format("key check failed: {}", can.error().to_string()));
  if (!can.ok() || !*can) {
    ctx.out << "No API key exists yet; create one before starting:\n  " << kOperatorKeyCommand << "\n";
  }
  ctx.out << "Start it: quillhart service start" << (spec.at_login ? " (it also starts at login)" : "") << "\n";
  return ok_status();
}

// Prints a system-wide unit instead of installing; it is validated as an at-login service and
// names the user from USER.
Status print_system_unit(const InstallArgs& args, CommandContext& ctx, ServiceContext& service) {
  QH_TRY_ASSIGN(exe, service_exe_path());
  QH_TRY_ASSIGN(spec, validate_service_bind(args.bind, true, exe, path_env_text(ctx)));
  const std::string user = ctx.env("USER").value_or(std::string());
  // USER is written into the unit text, so only non-empty ASCII letters, digits, '.', '_' and '-'
  // pass: "deploy" passes, an empty value or "a b" is refused.
  const bool valid = !user.empty() && std::all_of(user.begin(), user.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
  if (!valid) return AppError(fmt::format("cannot print a system unit for user {}", debug_quoted(user)));
  QH_TRY_ASSIGN(text, render_systemd_unit(spec, service.data_home, user));
  ctx.out << text;
  return ok_status();
}

// Whether the settings let the server start on its legacy token, without an
// API key.
Result<bool> settings_hold_usable_token(const EnvPairs& pairs) {
  const std::pair<std::string, std::string>* token = nullptr;
  for (const auto& pair : pairs) {
    // The loop keeps the last pair with this name, so when the settings list the token twice, the
    // second value decides.
    if (pair.first == kLegacyTokenVariable) token = &pair;
  }
  // An absent token, or one legacy_token_from_value rejects, means no usable token, and start then
  // requires an API key.
  if (token == nullptr || !legacy_token_from_value(token->second)) return false;
  // The server's own rule: a value it would refuse at start-up is an error
  // here, before the service manager is asked.
  if (auto problem = legacy_token_problem(token->second)) return AppError(std::move(*problem));
  return true;
}

Status start_service(CommandContext& ctx, ServiceContext& service) {
  QH_TRY_ASSIGN(record, require_record(service));
  QH_TRY_ASSIGN(pairs, read_service_env(service_env_path(service.data_home)));
  QH_TRY_ASSIGN(token_usable, settings_hold_usable_token(pairs));
  // An API key is required only when the settings hold no usable legacy token.
  if (!token_usable) {
    QH_TRY_ASSIGN(can, service.key_probe.can_authenticate());
    if (!can) {
      return AppError(fmt::format(
          "no API key can authenticate to the server yet. Create one, then start again:\n  {}", kOperatorKeyCommand));
    }
  }
  QH_TRY_ASSIGN(status, service_status(service));
  // The port is tested only while the manager reports the service stopped, since a connection then
  // can only come from another process.
  if (!status.running) {
    if (tcp_connect_within(record.bind, kPortProbeLimit).ok()) {
      return AppError(fmt::format(
          "{} is already in use by another process; stop it, or reinstall with --bind 127.0.0.1:PORT",
          record.bind.to_string()));
    }
  }
  QH_TRY_STATUS(service_start(service, record.unit));
  // The start counts as done only once `/healthz` answers within the context's health wait.
  QH_TRY_ASSIGN(address, wait_for_health(service, record.bind));
  ctx.out << fmt::format("Running: http://{}/mcp answers /healthz.\n", address.to_string());
  return ok_status();
}

Status stop_service(CommandContext& ctx, ServiceContext& service) {
  // The record is needed only as proof that a service is installed.
  QH_TRY_STATUS(require_record(service));
  QH_TRY_STATUS(service_stop(service));
  ctx.out << "Stopped.\n";
  return ok_status();
}

Status restart_service(CommandContext& ctx, ServiceContext& service) {
  QH_TRY_ASSIGN(record, require_record(service));
  // The settings are read only so that an unreadable file fails here, before the service manager
  // restarts anything; the values are not used.
  QH_TRY_STATUS(read_service_env(service_env_path(service.data_home)));
  QH_TRY_STATUS(service_restart(service, record.unit));
  QH_TRY_ASSIGN(address, wait_for_health(service, record.bind));
  ctx.out << fmt::format("Restarted: http://{}/mcp answers /healthz.\n", address.to_string());
  return ok_status();
}

Status show_status(const ServiceCommand::Status& args, CommandContext& ctx, ServiceContext& service) {
  QH_TRY_ASSIGN(record, read_service_record(service.data_home));
  if (!record) {
    if (args.json) {
      // No record is not an error; the JSON form is a fixed document with `installed` false.
      ctx.out << "{\n  \"installed\": false\n}\n";
    } else {
      ctx.out << "No Quillhart service is installed (quillhart service install).\n";
    }
    return ok_status();
  }
  QH_TRY_ASSIGN(status, service_status(service));
  // Health is probed only while the manager reports the service running, and the probe is allowed
  // 2 seconds.
  const bool healthy = status.running && health_probe(record->bind, kStatusProbeSecs);
  const std::filesystem::path env_file = service_env_path(service.data_home);
  // "private" here means only that read_service_env succeeded, so any failure to read also shows
  // as not private.
  const bool env_private = read_service_env(env_file).ok();
  // Paths are converted to UTF-8 with replacement so that JSON and printed text can hold them.
  const std::string log = utf8_lossy(service_log_path(service.data_home).native());
  const std::string unit = utf8_lossy(record->unit.native());
  const std::string env_text = utf8_lossy(env_file.native());
  if (args.json) {
    JsonWriter w(JsonStyle::Pretty);
    w.begin_sorted_object();
    w.key("installed").value(true);
    w.key("manager").value(record->manager);
    w.key("unit").value(unit);
    // Always "mcp-serve"; the record is not consulted for it.
    w.key("what").value("mcp-serve");
    w.key("bind").value(record->bind.to_string());
    w.key("at_login").value(record->at_login);
    w.key("running").value(status.running);
    w.key("pid").value(status.pid);
    w.key("detail").value(status.detail);
    w.key("healthy").value(healthy);
    w.key("env_file").value(env_text);
    w.key("env_file_private").value(env_private);
    w.key("log").value(log);
    w.end_object();
    QH_TRY_ASSIGN(text, std::move(w).finish());
    print_json_document(ctx.out, text);
    return ok_status();
  }
  ctx.out << fmt::format("service: {} ({})\n", escape_control_chars(unit), escape_control_chars(record->manager));
  ctx.out << fmt::format("serves:  http://{}/mcp (mcp-serve)\n", record->bind.to_string());
  ctx.out << fmt::format("state:   {}{}\n", escape_control_chars(status.detail),
                         status.pid ? fmt::format(", pid {}", *status.pid) : std::string());
  ctx.out << "health:  " << (healthy ? "ok" : "not answering /healthz") << "\n";
  ctx.out << "login:   " << (record->at_login ? "starts at login" : "starts only with quillhart service start") << "\n";
  ctx.out << fmt::format("env:     {}{}\n", escape_control_chars(env_text),
                         env_private ? "" : " (NOT private or unreadable: chmod 600 it)");
  ctx.out << fmt::format("logs:    {}\n", escape_control_chars(log));
  return ok_status();
}

Status uninstall_service(CommandContext& ctx, ServiceContext& service) {
  QH_TRY_ASSIGN(record, require_record(service));
  // Stopping comes first; if it fails, uninstall ends with every file still in place.
  QH_TRY_STATUS(service_stop(service));
  const bool systemd = service.manager.kind == ServiceManager::Kind::SystemdUser;
  // Disabling applies only to systemd installs made for login whose unit file still exists.
  if (systemd && record.at_login && path_can_be_inspected(record.unit)) {
    QH_TRY_STATUS(systemctl_user(service, {"disable", std::string(kSystemdUnitName)}));
  }
  // A unit file that is already gone is skipped; any other failure to remove it ends the uninstall
  // before the record is touched.
  if (path_can_be_inspected(record.unit) && ::unlink(record.unit.c_str()) != 0) {
    return AppError::from_errno(errno, fmt::format("cannot remove {}", display_path(record.unit)));
  }
  const std::filesystem::path record_file = service_record_path(service.data_home);
  // The record goes after the unit, and a record that is already missing is tolerated.
  if (::unlink(record_file.c_str()) != 0 && errno != ENOENT) return AppError::from_errno(errno);
  if (systemd) {
    // Once both files are gone, a failed reload is only logged as a warning and the uninstall
    // still reports success.
    auto reloaded = systemctl_user(service, {"daemon-reload"});
    if (!reloaded.ok()) {
      log_record(LogLevel::Warn, fmt::format("after removing the unit: {}", reloaded.error().to_string()));
    }
  }
  ctx.out << fmt::format("Removed {}.\n", escape_control_chars(display_path(record.unit)));
  // The settings file and the logs are deliberately left in place and named to the user.
  ctx.out << fmt::format("Kept {} and the logs; delete them yourself if you no longer need them.\n",
                         display_path(service_env_path(service.data_home)));
  return ok_status();
}

Status show_logs(const ServiceCommand::Logs& args, CommandContext& ctx, ServiceContext& service) {
  QH_TRY_ASSIGN(text, read_service_logs(service, args.lines));
  ctx.out << text;
  return ok_status();
}

Status run_in_foreground(const ServiceCommand::Run& args, ServiceContext& service) {
  // Only the loopback and port rules matter here, so the executable and PATH are passed empty.
  QH_TRY_ASSIGN(spec, validate_service_bind(args.bind, false, {}, {}));
  QH_TRY_ASSIGN(pairs, read_service_env(service_env_path(service.data_home)));
  auto exe = platform::current_executable_path();
  if (!exe.ok()) return std::move(exe).error().context("cannot locate the running quillhart binary");
  ChildCommand command(exe->native());
  command.args(mcp_serve_args(spec.bind));
  // Each pair from the settings file is set in the child's environment before the server program
  // replaces this process.
  for (auto& [name, value] : pairs) command.env_set(name, value);
  return command.exec_in_place().context("cannot start the Quillhart server");
}

}  // namespace

Result<ServiceSpec> validate_service_bind(const SocketAddress& bind, bool at_login, std::filesystem::path exe,
                                          std::string path_env) {
  // A zone makes an address that is no longer exactly ::1.
  if (!ip_is_loopback(bind.v6(), bind.address) || bind.scope_id != 0) {
    return AppError(fmt::format("the service listens on loopback only, not {}; reach it through an SSH tunnel or a "
                                "TLS proxy you run (docs/production/daemon.md)",
                                bind.to_string()));
  }
  if (bind.port == 0) return AppError("choose a fixed port, for example --bind 127.0.0.1:8090");
  return ServiceSpec{std::move(exe), std::move(path_env), bind, at_login};
}

// When the running binary sits in a recognised install layout, that layout's link is used;
// otherwise its canonical path, or the path as reported when canonicalisation fails.
Result<std::filesystem::path> service_exe_path() {
  auto running = platform::current_executable_path();
  if (!running.ok()) return std::move(running).error().context("cannot locate the running quillhart binary");
  auto layout = locate_install(install_root_dir(), *running);
  if (layout.ok()) return layout->link;
  log_record(LogLevel::Debug, fmt::format("the service runs the program itself: {}", layout.error().to_string()));
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(*running, ec);
  if (ec) return *running;
  return canonical;
}

// A missing auth store counts as no key; otherwise keys that are active at the current time are
// counted.
Result<bool> api_key_can_authenticate(const std::filesystem::path& data_home) {
  QH_TRY_ASSIGN(store, auth_store_open_if_present(mcp_auth_dir(data_home)));
  if (!store) {
    log_record(LogLevel::Debug, "no auth store, so no API key can authenticate");
    return false;
  }
  QH_TRY_ASSIGN(count, auth_store_count_active_keys(*store, clock_now_ms()));
  return count > 0;
}

// One helper per alternative; `system_print` turns install into printing a system unit, and the
// final branch is the hidden Run entry point.
Status service_command_run_with(const ServiceArgs& args, CommandContext& ctx, ServiceContext& service) {
  return std::visit(
      [&](const auto& command) -> Status {
        using T = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<T, InstallArgs>) {
          return command.system_print ? print_system_unit(command, ctx, service)
                                      : install_service(command, ctx, service);
        } else if constexpr (std::is_same_v<T, ServiceCommand::Start>) {
          return start_service(ctx, service);
        } else if constexpr (std::is_same_v<T, ServiceCommand::Stop>) {
          return stop_service(ctx, service);
        } else if constexpr (std::is_same_v<T, ServiceCommand::Restart>) {
          return restart_service(ctx, service);
        } else if constexpr (std::is_same_v<T, ServiceCommand::Status>) {
          return show_status(command, ctx, service);
        } else if constexpr (std::is_same_v<T, ServiceCommand::Uninstall>) {
          return uninstall_service(ctx, service);
        } else if constexpr (std::is_same_v<T, ServiceCommand::Logs>) {
          return show_logs(command, ctx, service);
        } else {
          return run_in_foreground(command, service);
        }
      },
      args.command.value);
}

Status service_command_run(const ServiceArgs& args, CommandContext& ctx) {
  BoundedCommandRunner runner;
  AuthStoreKeyProbe probe(ctx.data_home);
  const std::filesystem::path home = home_dir_or_root();
  ServiceManager manager;
  // Any manager platform reports other than launchd is driven as systemd in user mode.
  manager.kind = platform::user_service_manager() == platform::UserServiceManager::Launchd
                     ? ServiceManager::Kind::Launchd
                     : ServiceManager::Kind::SystemdUser;
  manager.uid = static_cast<uint32_t>(::getuid());
  // The 10-second duration becomes health_wait, the time start and restart allow for `/healthz` to
  // answer.
  ServiceContext service{home, ctx.data_home, config_home_for(ctx, home), manager, std::chrono::seconds(10), runner,
                         probe};
  return service_command_run_with(args, ctx, service);
}

}  // namespace qh
