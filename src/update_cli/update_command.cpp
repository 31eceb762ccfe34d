/*
 * Runs `quillhart update`. Every run that is not a rollback resolves the release source, reads the
 * latest pointer, compares it with the running version and records the result in
 * update-status.json before deciding anything else. After that, --check reports the result, an
 * up-to-date install says so, and otherwise the update mode, --yes or an interactive answer
 * decides between printing a notice and installing. Both install and rollback locate the install
 * layout and pass the work-in-flight guard before changing anything, and both end with the service
 * restart hint.
 */
#include "update_cli/update_command.h"

#include <ostream>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/env.h"
#include "core/fd_io.h"
#include "core/files.h"
#include "core/shown_text_buf.h"
#include "core/text.h"
#include "logging/logging.h"
#include "platform/platform.h"
#include "platform/pty.h"
#include "service/service_record.h"
#include "update/install_layout.h"
#include "update/release_source.h"
#include "update/releases.h"
#include "update/update_mode.h"
#include "update/version.h"
#include "update/work_in_flight.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

// An answer longer than this is not "yes".
constexpr size_t kPromptAnswerMaxBytes = 4096;

std::string checked_at_now() { return rfc3339_utc_from_ms(clock_now_ms()); }

std::string update_notice(const ReleaseCheck& check) {
  return fmt::format("quillhart {} is available (you have {}). Install it with: quillhart update --yes\n",
                     version_display(check.latest), version_display(check.current));
}

// Swaps between the current version and the previously recorded version directory, so a second
// rollback returns to where the first one started.
Status rollback(const fs::path& root, const fs::path& exe, bool force, CommandContext& ctx) {
  QH_TRY_ASSIGN(layout, locate_install(root, exe));
  QH_TRY_STATUS(work_in_flight_guard(ctx.data_home, force, ctx.out, ctx.err));
  const auto no_previous = [&] {
    return AppError(fmt::format("no previous version is recorded in {}; nothing to roll back to", display_path(root)));
  };
  auto recorded = read_file_limited(root / "previous", 4096, FinalLink::Follow);
  if (!recorded.ok()) {
    log_record(LogLevel::Debug, fmt::format("no previous version read: {}", recorded.error().to_string()));
    return no_previous();
  }
  // The recorded name is trimmed and must be a version directory name; anything else is treated as
  // having no previous version.
  const std::string previous(trim(*recorded));
  if (!is_version_dir_name(previous)) return no_previous();

  const fs::path target = root / "versions" / previous / "quillhart";
  std::error_code ec;
  const auto status = fs::status(target, ec);
  // A regular file with any one execute bit passes; a missing file or a status error is reported
  // as a missing version.
  const bool executable = !ec && status.type() == fs::file_type::regular &&
                          (status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec |
                                                   fs::perms::others_exec)) != fs::perms::none;
  if (!executable) {
    return AppError(fmt::format("version {} is missing from {}", previous, display_path(root / "versions")));
  }
  // Captured before the symlink and the current record change.
  const std::string leaving = current_version_name(layout).value_or("unknown");
  // The symlink is switched first, then the current record is written, and then previous is
  // rewritten to name the version being left.
  QH_TRY_STATUS(replace_symlink(layout.link, target));
  QH_TRY_STATUS(write_version_name(root / "current", previous));
  if (is_version_dir_name(leaving)) {
    QH_TRY_STATUS(write_version_name(root / "previous", leaving));
  } else {
    // When the version being left has no valid name, the previous record is removed, so a later
    // rollback reports that there is nothing to go back to.
    fs::remove(root / "previous", ec);
  }
  ctx.out << fmt::format(
      "Rolled back {} from quillhart {} to {}. Run `quillhart update --rollback` again to switch back.\n",
      escape_control_chars(display_path(layout.link)), leaving, previous);
  print_service_restart_hint(ctx.data_home, ctx.out);
  return ok_status();
}

Status install(const ReleaseCheck& check, const fs::path& root, const fs::path& exe, bool force,
               CommandContext& ctx) {
  QH_TRY_ASSIGN(layout, locate_install(root, exe));
  QH_TRY_STATUS(work_in_flight_guard(ctx.data_home, force, ctx.out, ctx.err));
  QH_TRY_ASSIGN(outcome, fetch_and_install_release(check.source, check.latest, layout));
  const std::string latest = version_display(check.latest);
  // A prune failure does not fail the install; it is only reported as a warning.
  if (outcome.prune_error) {
    ctx.err << "warning: quillhart " << latest << " is installed, but older versions could not be removed: "
            << outcome.prune_error->to_string() << "\n";
  }
  ctx.out << fmt::format("Installed quillhart {} (SHA-256 verified): {} now points at it.\n", latest,
                         escape_control_chars(display_path(layout.link)));
  if (outcome.previous) {
    ctx.out << fmt::format("Version {} is kept; switch back with: quillhart update --rollback\n", *outcome.previous);
  }
  // The check was made by the old binary, so the record is rewritten to show the installed version
  // as current with no update available.
  UpdateStatus status = update_status_from_check(check, checked_at_now());
  status.current = latest;
  status.update_available = false;
  QH_TRY_STATUS(write_update_status(ctx.data_home, status));
  print_service_restart_hint(ctx.data_home, ctx.out);
  return ok_status();
}

}  // namespace

void report_update_check(const ReleaseCheck& check, bool json, std::ostream& out) {
  if (json) {
    write_verbatim(out, update_status_to_json(update_status_from_check(check, checked_at_now())));
    return;
  }
  if (check.latest > check.current) {
    out << update_notice(check);
    return;
  }
  out << fmt::format("quillhart {} is up to date (latest {} release: {}).\n", version_display(check.current),
                     escape_control_chars(check.channel), version_display(check.latest));
}

Result<bool> confirm_prompt(std::string_view question, std::ostream& out, int input_fd) {
  out << question << " [y/N] ";
  out.flush();
  if (!out) return AppError("could not write the question to standard output");
  std::string answer;
  // Reads one byte per call so that nothing past the newline is taken from the descriptor. At most
  // 4096 bytes are kept; after that, the answer is judged on what was read so far.
  while (answer.size() < kPromptAnswerMaxBytes) {
    char c = 0;
    const ssize_t n = read_some(input_fd, &c, 1);
    // A read error fails the prompt instead of counting as no.
    if (n < 0) return AppError::from_errno(errno);
    if (n == 0 || c == '\n') break;
    answer.push_back(c);
  }
  const std::string_view word = trim(answer);
  return word == "y" || word == "Y" || word == "yes" || word == "Yes";
}

void print_service_restart_hint(const fs::path& data_home, std::ostream& out) {
  // The hint depends on the service record existing, checked without following a final symlink.
  if (!path_exists_no_follow(service_record_path(data_home))) return;
  out << "The background service still runs the old binary; restart it with: quillhart service restart\n";
}

Status update_command_run(const UpdateArgs& args, CommandContext& ctx) {
  auto exe = platform::current_executable_path();
  if (!exe.ok()) return std::move(exe).error().context("cannot locate the running quillhart binary");
  const fs::path root = install_root_dir();
  // Rollback returns before the release source is resolved, so it does not depend on one.
  if (args.rollback) return rollback(root, *exe, args.force, ctx);

  QH_TRY_ASSIGN(source, resolve_release_source(args.base_url));
  QH_TRY_ASSIGN(mode, parse_update_mode(env_utf8("QUILLHART_UPDATE_MODE")));
  QH_TRY_ASSIGN(latest, read_latest_pointer(source));
  const ReleaseCheck check{latest.channel, source, own_version(), latest.version};
  // Recorded before --check or install, so the status file reflects this check even when nothing
  // is installed.
  QH_TRY_STATUS(write_update_status(ctx.data_home, update_status_from_check(check, checked_at_now())));

  if (args.check) {
    report_update_check(check, args.json, ctx.out);
    return ok_status();
  }
  if (!(check.latest > check.current)) {
    ctx.out << fmt::format("quillhart {} is the latest {} release.\n", version_display(check.current),
                           escape_control_chars(check.channel));
    return ok_status();
  }
  // --yes or Auto mode installs without asking. Prompt mode asks only when standard input is a
  // terminal, and every other case ends with the notice.
  bool go = args.yes || mode == UpdateMode::Auto;
  if (!go && mode == UpdateMode::Prompt && platform::is_terminal(0)) {
    const std::string question = fmt::format("Install quillhart {} (you have {})?", version_display(check.latest),
                                             version_display(check.current));
    QH_TRY_ASSIGN(yes, confirm_prompt(question, ctx.out, 0));
    go = yes;
  }
  if (!go) {
    ctx.out << update_notice(check);
    return ok_status();
  }
  return install(check, root, *exe, args.force, ctx);
}

}  // namespace qh
