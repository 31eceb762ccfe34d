#pragma once
// `quillhart open [PATH]` (and plain `quillhart`): opens a project in the
// companion desktop application. It only finds the application and starts
// it with the project; it waits for nothing and talks to nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/command_context.h"
#include "open/open_args.h"

namespace qh {

inline constexpr std::string_view kDesktopBundleName = "Quillhart.app";
inline constexpr std::string_view kDesktopAppName = "Quillhart";

// A program and its leading arguments.
struct DesktopCommand {
  std::string program;
  std::vector<std::string> args;

  bool operator==(const DesktopCommand&) const = default;
};

// Where the bundle is looked for: QUILLHART_DESKTOP_APP_DIRS split at ":"
// (raw bytes, empty entries skipped, no "~" expansion) when it is set, else
// /Applications and then Applications in the home directory.
std::vector<std::filesystem::path> desktop_app_dirs();

// The first of `dirs` holding a directory (links followed) named
// Quillhart.app.
std::optional<std::filesystem::path> find_desktop_bundle(const std::vector<std::filesystem::path>& dirs);

// QUILLHART_DESKTOP_BIN with surrounding white space removed and a leading
// "~" expanded; nothing when unset, not UTF-8 or blank.
std::optional<std::filesystem::path> desktop_bin_override();

// Adds `--project {dir}`, starts the program with its three standard
// streams on the null device, in this process's session, and returns as
// soon as it runs. Fails with "could not start the Quillhart desktop app for
// {dir}" and the system error.
Status launch_desktop_app(const DesktopCommand& command, const std::filesystem::path& project);

// Handler of `open`. With neither a bundle nor QUILLHART_DESKTOP_BIN the
// error asks for process status 2.
Status open_command_run(const OpenArgs& args, CommandContext& ctx);

}  // namespace qh
