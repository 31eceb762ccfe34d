/*
 * Finds, checks and updates an installation that keeps each version under one root, with a command
 * link pointing into it. locate_install accepts a running program only when it and the link's
 * target both resolve inside root/versions. current_version_name reads the active version back
 * from where the link resolves. install_version stages the new program in a hidden directory,
 * renames it into place and switches the link, then writes current and previous and prunes old
 * versions last. A failure before the switch leaves the old version active. Failed lookups that
 * only inform are logged at debug level and fall back.
 */
#include "update/install_layout.h"

#include <unistd.h>

#include <fmt/format.h>

#include "core/data_home.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "logging/logging.h"
#include "update/release_site.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

// The `link` file is one path; anything much larger is not one.
constexpr size_t kLinkFileMaxBytes = 64 * 1024;

// Only the numeric value of the error code is kept, read as an errno value.
AppError error_code_error(const std::error_code& ec) { return AppError::from_errno(ec.value()); }

// `inner` lies inside `outer` (both canonical), component by component.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  // Strictly below: the versions directory itself does not lie inside versions.
  return path_components_strictly_below(inner, outer);
}

// Removes whatever is at `path` (a link itself, not what it points at).
Status remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return error_code_error(ec);
  return ok_status();
}

}  // namespace

fs::path install_root_dir() {
  return expand_tilde("QUILLHART_INSTALL_ROOT", home_dir_or_root() / ".local/share/quillhart");
}

fs::path command_link_path(const fs::path& root) {
  // A missing or unreadable file is no error; it only leads to the default link at the end.
  auto text = read_file_limited(root / "link", kLinkFileMaxBytes, FinalLink::Follow);
  if (text.ok()) {
    const std::string_view trimmed = trim(*text);
    // Only an absolute path is taken: "/usr/local/bin/quillhart\n" trims to a usable path, while
    // "bin/quillhart" falls back to the default.
    if (!trimmed.empty() && trimmed.front() == '/') return fs::path(std::string(trimmed));
    log_record(LogLevel::Debug, fmt::format("{} does not hold an absolute path; the default link is used",
                                            display_path(root / "link")));
  } else {
    log_record(LogLevel::Debug, fmt::format("no link file read from {}: {}", display_path(root / "link"),
                                            text.error().to_string()));
  }
  return home_dir_or_root() / ".local/bin/quillhart";
}

AppError not_installed_by_script_error(const fs::path& exe) {
  return AppError(fmt::format(
      "{} was not installed by install.sh, so `quillhart update` cannot replace it. Update it the way you "
      "installed it (your package manager or your build), or reinstall with install.sh from {}",
      display_path(exe), kBuiltInReleaseSite));
}

Result<InstallLayout> locate_install(const fs::path& root, const fs::path& running_exe) {
  const fs::path link = command_link_path(root);
  std::error_code ec;
  // Without a resolvable versions directory there is no script install, and the running program
  // gets the not-installed error.
  const fs::path versions = fs::canonical(root / "versions", ec);
  if (ec) {
    log_record(LogLevel::Debug, fmt::format("cannot resolve {}: {}", display_path(root / "versions"), ec.message()));
    return not_installed_by_script_error(running_exe);
  }
  fs::path exe = fs::canonical(running_exe, ec);
  // A running path that cannot be resolved is still compared as given.
  if (ec) exe = running_exe;
  if (!lies_inside(exe, versions)) return not_installed_by_script_error(running_exe);

  // read_symlink fails on a regular file, so a program copied to the link's place is refused.
  fs::path target = fs::read_symlink(link, ec);
  if (ec) {
    return error_code_error(ec).context(fmt::format("{} is not the symlink install.sh creates", display_path(link)));
  }
  // The installer writes absolute targets; a relative one counts from the
  // link's own directory, as the system reads it.
  if (target.is_relative()) target = link.parent_path() / target;
  // Resolving the whole chain catches a dangling link and a link that leads out through a further
  // link.
  const fs::path resolved = fs::canonical(target, ec);
  if (ec) return error_code_error(ec).context(fmt::format("{} points at a missing file", display_path(link)));
  if (!lies_inside(resolved, versions)) {
    return AppError(fmt::format("{} points outside {}; reinstall with install.sh", display_path(link),
                                display_path(versions)));
  }
  return InstallLayout{root, link};
}

bool is_version_dir_name(std::string_view name) { return name == "legacy" || parse_version(name).ok(); }

std::optional<std::string> current_version_name(const InstallLayout& layout) {
  std::error_code ec;
  const fs::path link = fs::canonical(layout.link, ec);
  if (ec) {
    log_record(LogLevel::Debug, fmt::format("cannot resolve {}: {}", display_path(layout.link), ec.message()));
    return std::nullopt;
  }
  const fs::path versions = fs::canonical(layout.root / "versions", ec);
  if (ec) {
    log_record(LogLevel::Debug,
               fmt::format("cannot resolve {}: {}", display_path(layout.root / "versions"), ec.message()));
    return std::nullopt;
  }
  if (!lies_inside(link, versions)) {
    log_record(LogLevel::Debug, fmt::format("{} leads outside {}", display_path(layout.link), display_path(versions)));
    return std::nullopt;
  }
  // The first component below versions is the version directory: for versions/1.4.0/quillhart it
  // is "1.4.0". There is at least one component, since lies_inside is strict.
  const std::string first = link.lexically_relative(versions).begin()->string();
  if (!is_version_dir_name(first)) {
    log_record(LogLevel::Debug, fmt::format("{} leads into {}, which is no version", display_path(layout.link), first));
    return std::nullopt;
  }
  return first;
}

Status write_version_name(const fs::path& file, std::string_view name) {
  return write_file_atomically(file, std::string(name) + "\n");
}

Status replace_symlink(const fs::path& link, const fs::path& target) {
  const fs::path parent = link.parent_path();
  if (parent.empty()) return AppError("the quillhart link has no parent directory");
  // The pid in the name keeps concurrent updates from sharing one temporary link. A leftover from
  // an earlier run with the same pid is removed first, and any error from that removal is ignored,
  // because create_symlink fails when its target name exists.
  const fs::path temporary = parent / fmt::format(".quillhart.{}", ::getpid());
  std::error_code ec;
  fs::remove(temporary, ec);
  ec.clear();
  fs::create_symlink(target, temporary, ec);
  if (ec) return error_code_error(ec).context(fmt::format("cannot create {}", display_path(temporary)));
  // The temporary is moved over the link with overwriting allowed, so the old link is not removed
  // first. On failure the temporary is removed.
  if (auto moved = move_file(temporary, link, true); !moved.ok()) {
    fs::remove(temporary, ec);
    return std::move(moved).error().context(fmt::format("cannot replace {}", display_path(link)));
  }
  return ok_status();
}

Status prune_versions(const fs::path& root, std::string_view keep, const std::optional<std::string>& keep_previous) {
  std::error_code ec;
  fs::directory_iterator it(root / "versions", ec);
  if (ec) return error_code_error(ec);
  // increment(ec) stores errors instead of throwing, so the check after the loop reports an
  // iteration error that ended it.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = utf8_lossy(it->path().filename().string());
    // With keep 1.5.0 and keep_previous 1.4.0, a versions folder holding .update-12, 1.3.0, 1.4.0
    // and 1.5.0 loses only 1.3.0.
    if (name.starts_with(".") || name == keep || (keep_previous && name == *keep_previous)) continue;
    // symlink_status does not follow links, so a link to a directory is left in place.
    const auto type = it->symlink_status(ec);
    if (ec) return error_code_error(ec);
    if (type.type() != fs::file_type::directory) continue;
    QH_TRY_STATUS(remove_tree(it->path()));
  }
  if (ec) return error_code_error(ec);
  return ok_status();
}

Result<InstallOutcome> install_version(const InstallLayout& layout, const Version& version, const fs::path& new_exe) {
  const std::string name = version_display(version);
  const std::optional<std::string> previous = current_version_name(layout);
  // Reinstalling the active version is refused before any change, since the steps below would
  // remove its directory.
  if (previous == name) return AppError(fmt::format("quillhart {} is already the current version", name));

  const fs::path versions = layout.root / "versions";
  const fs::path staging = versions / fmt::format(".{}.{}", name, ::getpid());
  // A staging directory left by an earlier run with the same pid is cleared first.
  if (path_exists_no_follow(staging)) QH_TRY_STATUS(remove_tree(staging));
  // Every user of the installed program reads versions/ and what is in it.
  if (Status made = create_public_dirs(staging); !made.ok()) return AppError::from_errno(made.error().os_error());
  if (auto moved = move_file(new_exe, staging / "quillhart", true); !moved.ok()) {
    return std::move(moved).error().context(fmt::format("cannot move the new binary into {}", display_path(staging)));
  }
  const fs::path final_dir = versions / name;
  // An existing directory under this name is not the active one, which was refused above, so it is
  // replaced whole.
  if (path_exists_no_follow(final_dir)) QH_TRY_STATUS(remove_tree(final_dir));
  QH_TRY_STATUS(move_file(staging, final_dir, true));

  QH_TRY_STATUS(replace_symlink(layout.link, final_dir / "quillhart"));
  QH_TRY_STATUS(write_version_name(layout.root / "current", name));
  // previous is written only when the old link resolved to a version name; otherwise the existing
  // file is left as it was.
  if (previous) QH_TRY_STATUS(write_version_name(layout.root / "previous", *previous));

  InstallOutcome outcome;
  outcome.previous = previous;
  // The new version is active from here on: a directory that cannot be
  // removed is reported, not a failed install.
  if (auto pruned = prune_versions(layout.root, name, previous); !pruned.ok()) {
    outcome.prune_error = std::move(pruned).error();
  }
  return outcome;
}

}  // namespace qh
