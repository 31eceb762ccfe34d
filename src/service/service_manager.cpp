/*
 * Drives the service through launchctl on launchd or `systemctl --user` on systemd, choosing by
 * the context's manager kind and running every program through its CommandRunner. On launchd,
 * start, stop and restart first ask whether the job is loaded, and stop on systemd checks the
 * unit's LoadState, so a missing job is loaded or left alone rather than failing. Status and logs
 * turn the managers' text output into a ServiceStatus or a tail of lines; the parsing helpers take
 * plain text so they work on whatever output the runner returns.
 */
#include "service/service_manager.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/files.h"
#include "core/text.h"
#include "service/service_files.h"

namespace qh {

namespace {

// The launchd log is read whole; a log past this is cut by the read error.
constexpr size_t kLaunchdLogMaxBytes = size_t{1} << 30;

// The list is taken by value so the program name can be put in front without touching the caller's
// list; callers judge the exit code themselves.
Result<ChildRunResult> launchctl_run(ServiceContext& ctx, std::vector<std::string> args) {
  args.insert(args.begin(), "launchctl");
  return ctx.runner.run(args);
}

// `launchctl print` of the target succeeds only for a loaded job, so its exit code alone answers.
Result<bool> launchctl_is_loaded(ServiceContext& ctx) {
  QH_TRY_ASSIGN(output, launchctl_run(ctx, {"print", launchd_target(ctx.manager)}));
  return output.exit_code() == 0;
}

Result<ServiceStatus> launchd_status(ServiceContext& ctx) {
  QH_TRY_ASSIGN(output, launchctl_run(ctx, {"print", launchd_target(ctx.manager)}));
  return launchd_status_from_print(output);
}

Result<ServiceStatus> systemd_status(ServiceContext& ctx) {
  QH_TRY_ASSIGN(output, systemctl_user(ctx, {"show", std::string(kSystemdUnitName),
                                             "--property=ActiveState,SubState,MainPID,NRestarts,Result"}));
  return systemd_status_from_show(output.out_text());
}

// Starts a loaded job with kickstart, or loads an unloaded one (launchd
// then runs it itself).
Status launchd_start(ServiceContext& ctx, const std::filesystem::path& unit, bool loaded) {
  // kickstart names the job's target; bootstrap takes the domain and the plist path instead.
  std::vector<std::string> args = loaded ? std::vector<std::string>{"kickstart", launchd_target(ctx.manager)}
                                         : std::vector<std::string>{"bootstrap", launchd_domain(ctx.manager), unit.native()};
  QH_TRY_ASSIGN(output, launchctl_run(ctx, std::move(args)));
  if (output.exit_code() != 0) {
    return AppError(fmt::format("launchctl could not start {}: {}", service_label(), command_failure_detail(output)));
  }
  return ok_status();
}

// Text parse_u64_decimal rejects and any value over UINT32_MAX give no pid, so "4294967296" is
// dropped rather than wrapped.
std::optional<uint32_t> read_pid(std::string_view text) {
  const auto value = parse_u64_decimal(text);
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

}  // namespace

std::string launchd_domain(const ServiceManager& manager) { return fmt::format("gui/{}", manager.uid); }

std::string launchd_target(const ServiceManager& manager) {
  return fmt::format("{}/{}", launchd_domain(manager), service_label());
}

std::filesystem::path systemd_user_unit_path(const std::filesystem::path& config_home) {
  return config_home / "systemd" / "user" / std::string(kSystemdUnitName);
}

// Lines are trimmed first so indented output matches; for key "pid", a line "pid2 = 1" starts with
// the key but "2" comes before '=', so it is skipped.
std::optional<std::string> launchctl_print_value(std::string_view output, std::string_view key) {
  for (std::string_view raw : text_lines(output)) {
    const std::string_view line = trim(raw);
    if (!line.starts_with(key)) continue;
    const std::string_view rest = trim(line.substr(key.size()));
    if (!rest.starts_with('=')) continue;
    return std::string(trim(rest.substr(1)));
  }
  return std::nullopt;
}

std::string systemctl_show_value(std::string_view output, std::string_view key) {
  for (std::string_view line : text_lines(output)) {
    // The size check makes line[key.size()] readable; requiring '=' right after the key keeps
    // "MainPIDX=1" from matching "MainPID", and "MainPID=" yields an empty value.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return std::string(line.substr(key.size() + 1));
    }
  }
  return std::string();
}

Result<ChildRunResult> systemctl_user(ServiceContext& ctx, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"systemctl", "--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  QH_TRY_ASSIGN(output, ctx.runner.run(argv));
  if (output.exit_code() == 0) return output;
  const std::string err = escape_control_chars_by_line(trim(output.err_text()));
  // These two phrases in systemctl's stderr are taken to mean there is no user session to reach,
  // and get advice instead of the generic failure.
  if (err.find("Failed to connect to bus") != std::string::npos || err.find("No medium found") != std::string::npos) {
    // systemctl's words in the sentence when they are one line; several
    // lines follow it, and the advice takes a line of its own.
    const std::string_view advice =
        "Log in with a desktop or SSH session that has one, or print a system unit with `quillhart service install "
        "--system-print`";
    if (err.find('\n') == std::string::npos) {
      return AppError(fmt::format("systemctl --user cannot reach your user session ({}). {}", err, advice));
    }
    return AppError(fmt::format("systemctl --user cannot reach your user session: {}\n{}", err, advice));
  }
  return AppError(fmt::format("systemctl --user {} failed: {}", fmt::join(args, " "), err));
}

ServiceStatus launchd_status_from_print(const ChildRunResult& output) {
  ServiceStatus status;
  // launchctl print fails for a job that is not loaded, so nothing is parsed and running stays
  // false.
  if (output.exit_code() != 0) {
    status.detail = "not loaded";
    return status;
  }
  const std::string text = output.out_text();
  const std::string state = launchctl_print_value(text, "state").value_or("unknown");
  if (auto pid = launchctl_print_value(text, "pid")) status.pid = read_pid(*pid);
  const std::string last_exit = launchctl_print_value(text, "last exit code").value_or("none");
  status.detail = fmt::format("{} (last exit code {})", state, last_exit);
  status.running = state == "running";
  return status;
}

ServiceStatus systemd_status_from_show(std::string_view output) {
  ServiceStatus status;
  const auto pid = read_pid(systemctl_show_value(output, "MainPID"));
  // systemd reports MainPID=0 when there is no main process, so zero leaves pid empty like a parse
  // failure.
  if (pid && *pid != 0) status.pid = pid;
  const std::string active = systemctl_show_value(output, "ActiveState");
  // Only "active" counts as running; states such as "activating" or "failed" do not.
  status.running = active == "active";
  status.detail = fmt::format("{}/{} (result {}, restarts {})", active, systemctl_show_value(output, "SubState"),
                              systemctl_show_value(output, "Result"), systemctl_show_value(output, "NRestarts"));
  return status;
}

Status service_start(ServiceContext& ctx, const std::filesystem::path& unit) {
  if (ctx.manager.kind == ServiceManager::Kind::Launchd) {
    // Whether the job is loaded picks kickstart or bootstrap, since kickstart needs a loaded job.
    QH_TRY_ASSIGN(loaded, launchctl_is_loaded(ctx));
    return launchd_start(ctx, unit, loaded);
  }
  QH_TRY_STATUS(systemctl_user(ctx, {"start", std::string(kSystemdUnitName)}));
  return ok_status();
}

Status service_stop(ServiceContext& ctx) {
  if (ctx.manager.kind == ServiceManager::Kind::Launchd) {
    QH_TRY_ASSIGN(loaded, launchctl_is_loaded(ctx));
    if (!loaded) return ok_status();
    QH_TRY_ASSIGN(output, launchctl_run(ctx, {"bootout", launchd_target(ctx.manager)}));
    if (output.exit_code() != 0) {
      return AppError(fmt::format("launchctl could not stop {}: {}", service_label(), command_failure_detail(output)));
    }
    return ok_status();
  }
  QH_TRY_ASSIGN(show, systemctl_user(ctx, {"show", std::string(kSystemdUnitName), "--property=LoadState"}));
  // A unit systemd does not know is already stopped; stopping it would fail, so this returns
  // success instead.
  if (systemctl_show_value(show.out_text(), "LoadState") == "not-found") return ok_status();
  QH_TRY_STATUS(systemctl_user(ctx, {"stop", std::string(kSystemdUnitName)}));
  return ok_status();
}

Status service_restart(ServiceContext& ctx, const std::filesystem::path& unit) {
  if (ctx.manager.kind == ServiceManager::Kind::Launchd) {
    QH_TRY_ASSIGN(loaded, launchctl_is_loaded(ctx));
    // An unloaded job is bootstrapped rather than kicked; kickstart -k kills a running instance
    // before starting it again.
    if (!loaded) return launchd_start(ctx, unit, false);
    QH_TRY_ASSIGN(output, launchctl_run(ctx, {"kickstart", "-k", launchd_target(ctx.manager)}));
    if (output.exit_code() != 0) {
      return AppError(
          fmt::format("launchctl could not restart {}: {}", service_label(), command_failure_detail(output)));
    }
    return ok_status();
  }
  QH_TRY_STATUS(systemctl_user(ctx, {"restart", std::string(kSystemdUnitName)}));
  return ok_status();
}

Result<ServiceStatus> service_status(ServiceContext& ctx) {
  if (ctx.manager.kind == ServiceManager::Kind::Launchd) return launchd_status(ctx);
  return systemd_status(ctx);
}

Result<std::string> read_service_logs(ServiceContext& ctx, uint64_t lines) {
  if (ctx.manager.kind == ServiceManager::Kind::Launchd) {
    const std::filesystem::path log = service_log_path(ctx.data_home);
    auto text = read_file_limited(log, kLaunchdLogMaxBytes, FinalLink::Follow);
    // Invalid UTF-8 takes the same path as a failed read, so both get the "no log yet" context.
    if (text.ok() && !is_valid_utf8(*text)) text = AppError("stream did not contain valid UTF-8");
    if (!text.ok()) {
      const int os = text.error().os_error();
      AppError cause = os != 0 ? AppError::from_errno(os) : std::move(text).error();
      return std::move(cause).context(fmt::format("no log yet at {}", display_path(log)));
    }
    const std::vector<std::string_view> all = split_lines(*text);
    // With 5 lines and lines=2, keep is 2 and the loop copies indices 3 and 4 with a newline
    // between and one after; lines=0 gives just "\n", and asking for more than the file holds
    // returns all of it.
    const size_t keep = std::min<uint64_t>(lines, all.size());
    std::string out;
    for (size_t i = all.size() - keep; i < all.size(); ++i) {
      if (i > all.size() - keep) out += '\n';
      out += all[i];
    }
    return out + "\n";
  }
  // On systemd the journal does the tail; its stdout is returned unchanged.
  QH_TRY_ASSIGN(output, ctx.runner.run({"journalctl", "--user", "--unit", std::string(kSystemdUnitName), "--lines",
                                        std::to_string(lines), "--no-pager"}));
  if (output.exit_code() != 0) {
    return AppError(fmt::format("journalctl --user failed: {}", escape_control_chars_by_line(trim(output.err_text()))));
  }
  return std::move(output.out);
}

}  // namespace qh
