// backup and cleanup: archives of the job store, enrollments and config, and
// the removal of finished jobs' work.

#include "cli/decode_rules.h"
#include "cli/tree/families.h"
#include "cli/value_parsers.h"

namespace qh {

// Each subcommand declares its own --json, so the decoder reads it from that subcommand's matches.
// --out defaults to the current directory, and restore requires both an archive and --into.
CommandSpec build_backup_command() {
  return command_family("backup", "Back up, verify or restore the job store, enrollments and config")
      .subcommand(subcommand_of(
          "create", "Write a 0600 archive of the job store, enrollments and config (no credentials)",
          ArgSpec::option("out", path_value())
              .with_value_name("DIR")
              .with_default(".")
              .with_help("Directory for the archive (default: the current directory)"),
          ArgSpec::flag("include_evidence").with_help("Also archive job evidence (maintenance-evidence/)"),
          json_flag()))
      .subcommand(subcommand_of("verify", "Check every file in an archive against its manifest digests",
                                required_path("archive"), json_flag()))
      .subcommand(subcommand_of(
          "restore", "Restore an archive into an empty directory, then check its schemas", required_path("archive"),
          ArgSpec::option("into", path_value())
              .with_value_name("DIR")
              .make_required()
              .with_help("Directory to restore into; it must be empty or not exist yet"),
          ArgSpec::flag("force").with_help("Restore into a non-empty directory, replacing the files the backup holds. "
                                           "Still refused while any job there holds a live lease"),
          json_flag()));
}

// --dry-run and --yes conflict, so at most one can be given, and with neither both flags decode as
// false. --older-than and --keep have no default here, so they stay absent when not given.
CommandSpec build_cleanup_command() {
  return CommandSpec("cleanup")
      .with_about("Plan (or with --yes, remove) finished jobs' clones, MCP logs and evidence")
      .arg(ArgSpec::flag("dry_run").conflicts_with("yes").with_help("Plan only and delete nothing (the default)"))
      .arg(ArgSpec::flag("yes").conflicts_with("dry_run").with_help("Delete what the plan lists"))
      .arg(ArgSpec::option("older_than", text_value())
               .with_value_name("AGE")
               .with_help("Only items older than this: 30d, 12h, 2w. Default: config `retention.older_than_days`"))
      .arg(ArgSpec::option("keep", u64_value())
               .with_value_name("N")
               .with_help("Never touch the newest N finished jobs per repository. Default: config `retention.keep`"))
      .arg(ArgSpec::flag("include_evidence")
               .with_help("Also plan removal of finished jobs' evidence. Default: config `retention.include_evidence`"))
      .arg(json_flag());
}

// create takes --out as required, which its "." default satisfies; verify and restore need a
// positional archive.
Result<BackupCommand> backup_command_from_arg_matches(ArgMatches& m) {
  using Path = std::filesystem::path;
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  auto& [name, args] = sub;
  if (name == "create") {
    CreateArgs create;
    QH_TRY_STATUS(take_required_into<Path>(args, "out", create.out));
    create.include_evidence = args.get_flag("include_evidence");
    create.json = args.get_flag("json");
    return BackupCommand{std::move(create)};
  }
  if (name == "verify") {
    VerifyArgs verify;
    QH_TRY_ASSIGN(archive, take_required<Path>(args, "archive"));
    verify.archive = std::move(archive);
    verify.json = args.get_flag("json");
    return BackupCommand{std::move(verify)};
  }
  if (name == "restore") {
    RestoreArgs restore;
    // The archive is taken before --into, so when both are missing the archive's error is the one
    // returned.
    QH_TRY_ASSIGN(archive, take_required<Path>(args, "archive"));
    QH_TRY_STATUS(take_required_into<Path>(args, "into", restore.into));
    restore.archive = std::move(archive);
    restore.force = args.get_flag("force");
    restore.json = args.get_flag("json");
    return BackupCommand{std::move(restore)};
  }
  return invalid_subcommand_error(name);
}

// Every value here is a flag or an optional option, so this decoder never returns an error.
Result<CleanupArgs> cleanup_args_from_arg_matches(ArgMatches& m) {
  CleanupArgs out;
  out.dry_run = m.get_flag("dry_run");
  out.yes = m.get_flag("yes");
  out.older_than = m.remove_one<std::string>("older_than");
  out.keep = m.remove_one<uint64_t>("keep");
  out.include_evidence = m.get_flag("include_evidence");
  out.json = m.get_flag("json");
  return out;
}

}  // namespace qh
