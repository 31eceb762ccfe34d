/*
 * Runs the three backup subcommands, which std::visit picks from the parsed command. Create
 * requires the data home to be a directory and makes the output directory if it cannot be stat'ed.
 * It refuses an existing archive name, builds the archive through a staging folder that is removed
 * either way, and syncs the output directory. Create and verify both print either pretty JSON or
 * the text summary from print_backup_summary; restore is handed straight to restore_backup with
 * the output and error streams.
 */
#include "backup_cli/backup_command.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <ostream>

#include "backup/archive.h"
#include "backup/backup_create.h"
#include "backup/backup_restore.h"
#include "backup/staging_folder.h"
#include "backup/store_snapshot.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/overload.h"
#include "core/shown_text_buf.h"
#include "core/text.h"
#include "json/path_text.h"
#include "json/writer.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace qh {

namespace {

// Fails without printing anything when the archive path cannot be made JSON text; ok_member adds
// "ok": true, which only verify asks for.
Result<std::string> archive_and_manifest_json(const fs::path& archive, const Manifest& manifest, bool ok_member) {
  QH_TRY_ASSIGN(path, path_to_json_text(archive));
  nlohmann::json doc = nlohmann::json::object();
  doc["archive"] = std::move(path);
  doc["manifest"] = backup_manifest_to_json(manifest);
  if (ok_member) doc["ok"] = true;
  QH_TRY_ASSIGN(text, json_to_string(doc, JsonStyle::Pretty));
  return text + "\n";
}

Status backup_create_run(const CreateArgs& args, CommandContext& ctx) {
  const fs::path& home = ctx.data_home;
  const UnixInstant start = unix_instant_now();
  struct stat st {};
  // A missing data home and a data home that is not a directory get the same message.
  if (::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return AppError(fmt::format("{} does not exist; there is nothing to back up", display_path(home)));
  }
  // Any stat failure, not only a missing directory, leads to creating it as a private state
  // directory.
  if (::stat(args.out.c_str(), &st) != 0) QH_TRY_STATUS(state_dir_ensure_private(args.out, false));
  // The name carries the start time to the second, so two backups started in the same second into
  // the same folder collide, and the second is refused.
  const fs::path archive = args.out / fmt::format("quillhart-backup-{}.tar", utc_compact_stamp(start.secs));
  if (path_exists_no_follow(archive)) return archive_name_taken(archive);
  // What backups and restores killed before they could tidy up left here.
  prune_stale_staging(home);
  QH_TRY_ASSIGN(staging, StagingFolder::make(home, kBackupStaging));
  // From here on a restore into the data home waits for this backup, unless
  // it already places its files.
  QH_TRY_STATUS(staging.refuse_while_restore_places());
  auto made = create_backup(home, staging.path(), archive, args.include_evidence, start);
  // Removed before the result is checked, so a failed backup leaves no staging folder behind.
  staging.remove();
  if (!made.ok()) return std::move(made).error();
  // The archive's name must last as well as its bytes.
  QH_TRY_STATUS(platform::sync_directory(args.out));

  if (args.json) {
    // Create passes false, so its JSON has no "ok" member.
    QH_TRY_ASSIGN(text, archive_and_manifest_json(archive, *made, false));
    write_verbatim(ctx.out, text);
    return ok_status();
  }
  ctx.out << fmt::format("backup {} (0600)\n", escape_control_chars(display_path(archive)));
  print_backup_summary(ctx.out, *made);
  ctx.out << "  excluded  provider credentials, tokens, logs, clones and worktrees\n";
  if (!args.include_evidence) ctx.out << "  evidence  not included (pass --include-evidence)\n";
  return ok_status();
}

Status backup_verify_run(const VerifyArgs& args, CommandContext& ctx) {
  QH_TRY_ASSIGN(manifest, verify_archive(args.archive));
  if (args.json) {
    // Verify passes true: reaching here means verify_archive succeeded.
    QH_TRY_ASSIGN(text, archive_and_manifest_json(args.archive, manifest, true));
    write_verbatim(ctx.out, text);
    return ok_status();
  }
  ctx.out << fmt::format("ok {}\n", escape_control_chars(display_path(args.archive)));
  print_backup_summary(ctx.out, manifest);
  return ok_status();
}

}  // namespace

Status backup_command_run(const BackupCommand& command, CommandContext& ctx) {
  return std::visit(Overload{
                        [&](const CreateArgs& a) { return backup_create_run(a, ctx); },
                        [&](const VerifyArgs& a) { return backup_verify_run(a, ctx); },
                        [&](const RestoreArgs& a) { return restore_backup(a, ctx.out, ctx.err); },
                    },
                    command.value);
}

}  // namespace qh
