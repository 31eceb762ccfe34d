/*
 * Opens a project directory in the desktop application. open_command_run resolves the given path,
 * or takes the working directory, checks that it is a directory and then picks a command. A bundle
 * found in desktop_app_dirs wins and is started through the platform launcher with `-a Quillhart
 * --args`; QUILLHART_DESKTOP_BIN is consulted only when no bundle is found, and names the program
 * with no leading arguments. launch_desktop_app appends `--project DIR` and returns once the child
 * has started, and only then is the confirmation line written to ctx.err.
 */
#include "open/open_command.h"

#include <cerrno>
#include <ostream>
#include <system_error>

#include <fmt/format.h>

#include "base/exit_status.h"
#include "core/data_home.h"
#include "core/env.h"
#include "core/paths.h"
#include "core/text.h"
#include "logging/logging.h"
#include "platform/build_host.h"
#include "process_group/child_command.h"
#include "process_group/child_process.h"
#include "process_group/resolve_executable.h"
#include "update/release_site.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

// Any error makes the path count as not a directory; errors other than a missing entry are also
// logged at debug level.
bool is_directory_followed(const fs::path& p) {
  std::error_code ec;
  const bool dir = fs::is_directory(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log_record(LogLevel::Debug, fmt::format("open: cannot examine {}: {}", display_path(p), ec.message()));
  }
  return dir && !ec;
}

AppError not_installed_error() {
  AppError err(fmt::format(
      "the Quillhart desktop app is not installed. Download the latest build from {}/download, move {} into "
      "/Applications, then run `quillhart` again; point {} at a desktop binary instead if you run an unbundled "
      "development build. The legacy terminal supervisor is still reachable as `quillhart run [AGENT]`.",
      kBuiltInReleaseSite, kDesktopBundleName, "QUILLHART_DESKTOP_BIN"));
  // The ProcessExitStatus payload carries the status 2 that the header gives for this case.
  return std::move(err).with_payload(ProcessExitStatus{2});
}

// The launcher for an installed bundle, found on PATH; a missing launcher
// fails at the start like any program that cannot be run.
DesktopCommand bundle_command() {
  const std::string_view launcher = platform::desktop_launcher_program();
  const auto found = find_executable_on_path(launcher);
  if (!found) log_record(LogLevel::Debug, fmt::format("open: no {} on PATH", launcher));
  // When the launcher is not on PATH its bare name is kept, so the failure shows up later as a
  // failed start in launch_desktop_app rather than here.
  return DesktopCommand{found ? found->string() : std::string(launcher),
                        {"-a", std::string(kDesktopAppName), "--args"}};
}

}  // namespace

std::vector<fs::path> desktop_app_dirs() {
  const auto raw = env_raw("QUILLHART_DESKTOP_APP_DIRS");
  // With the variable unset, the system folder comes before the per-user one, so a bundle in
  // /Applications wins.
  if (!raw) return {fs::path("/Applications"), home_dir_or_root() / "Applications"};
  std::vector<fs::path> dirs;
  std::string_view rest(*raw);
  // Splitting "/a::/b:" yields /a and /b: the empty middle and trailing entries are skipped, and
  // the loop ends after the segment that has no colon.
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty()) dirs.emplace_back(std::string(entry));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return dirs;
}

std::optional<fs::path> find_desktop_bundle(const std::vector<fs::path>& dirs) {
  for (const auto& dir : dirs) {
    fs::path bundle = dir / kDesktopBundleName;
    // The first directory holding the bundle is returned and later ones are not examined.
    if (is_directory_followed(bundle)) return bundle;
  }
  return std::nullopt;
}

std::optional<fs::path> desktop_bin_override() {
  const auto raw = env_raw("QUILLHART_DESKTOP_BIN");
  if (!raw) return std::nullopt;
  if (!is_valid_utf8(*raw)) {
    log_record(LogLevel::Debug, "open: QUILLHART_DESKTOP_BIN is not valid UTF-8; it counts as unset");
    return std::nullopt;
  }
  // "  ~/bin/qh " becomes ~/bin/qh before tilde expansion; a value of only white space is blank
  // and ignored.
  const std::string_view value = trim(*raw);
  if (value.empty()) {
    log_record(LogLevel::Debug, "open: QUILLHART_DESKTOP_BIN is blank; it counts as unset");
    return std::nullopt;
  }
  return expand_tilde_path(fs::path(std::string(value)));
}

Status launch_desktop_app(const DesktopCommand& command, const fs::path& project) {
  ChildCommand child(command.program);
  child.args(command.args).arg("--project").arg(project.string());
  // With all three streams on the null device, nothing the app writes reaches this command's
  // terminal.
  child.stdin_mode(Stdio::Null).stdout_mode(Stdio::Null).stderr_mode(Stdio::Null);
  auto started = child.spawn();
  if (!started.ok()) {
    return std::move(started).error().context(
        fmt::format("could not start the Quillhart desktop app for {}", display_path(project)));
  }
  // The application runs on by itself: it is neither waited for nor killed.
  return ok_status();
}

Status open_command_run(const OpenArgs& args, CommandContext& ctx) {
  // A relative PATH is made absolute before it is checked and passed on; with no PATH the
  // context's working directory is used as it is.
  const fs::path project = args.path ? resolve_absolute_path(*args.path) : ctx.cwd;
  if (!is_directory_followed(project)) return AppError(fmt::format("{} is not a directory", display_path(project)));

  DesktopCommand command;
  // The bundle's location is not passed on, because the launcher is asked for the app by its name.
  if (find_desktop_bundle(desktop_app_dirs())) {
    command = bundle_command();
  } else if (auto bin = desktop_bin_override()) {
    command = DesktopCommand{bin->string(), {}};
  } else {
    return not_installed_error();
  }
  QH_TRY_STATUS(launch_desktop_app(command, project));
  // Control characters in the path are escaped so that the directory name cannot send terminal
  // control sequences.
  ctx.err << fmt::format("quillhart: opening {} in the Quillhart desktop app\n",
                         escape_control_chars(display_path(project)));
  return ok_status();
}

}  // namespace qh
