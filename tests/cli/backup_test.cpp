/*
 * Tests the backup group (create, verify, restore) and the top-level cleanup command. It covers
 * defaults, option order, value forms for --keep, refused lines, and help text. Records come from
 * decoded and decoded_sub in command_line_cases.h, which fail the test and hand back a default
 * record when a line is refused or decodes to another command.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_line_cases.h"

namespace qh::test {
namespace {

using Create = CreateArgs;
using Verify = VerifyArgs;
using Restore = RestoreArgs;
using Path = std::filesystem::path;

TEST(BackupCommandLine, SubcommandsDecode) {
  // With no options, the archive goes to the current directory, and every flag is off.
  auto create = decoded_sub<BackupCommand, Create>({"backup", "create"});
  EXPECT_EQ(create.out, Path("."));
  EXPECT_FALSE(create.include_evidence);
  EXPECT_FALSE(create.json);

  auto create2 = decoded_sub<BackupCommand, Create>({"backup", "create", "--out", "/tmp/b", "--include-evidence"});
  EXPECT_EQ(create2.out, Path("/tmp/b"));
  EXPECT_TRUE(create2.include_evidence);
  EXPECT_FALSE(create2.json);

  auto verify = decoded_sub<BackupCommand, Verify>({"backup", "verify", "a.tar", "--json"});
  EXPECT_EQ(verify.archive, Path("a.tar"));
  EXPECT_TRUE(verify.json);

  // The option may come before the positional.
  for (auto args : std::vector<std::vector<std::string>>{{"backup", "restore", "--into", "d", "a.tar"},
                                                        {"backup", "restore", "a.tar", "--into=d"}}) {
    auto restore = decoded_sub<BackupCommand, Restore>(args);
    EXPECT_EQ(restore.archive, Path("a.tar"));
    EXPECT_EQ(restore.into, Path("d"));
    EXPECT_FALSE(restore.force);
    EXPECT_FALSE(restore.json);
  }
  auto forced = decoded_sub<BackupCommand, Restore>({"backup", "restore", "a.tar", "--into", "d", "--force", "--json"});
  EXPECT_TRUE(forced.force);
  EXPECT_TRUE(forced.json);
}

TEST(BackupCommandLine, CleanupDecodes) {
  // Plain cleanup leaves every option unset. --older-than and --keep are optionals, so "not given"
  // differs from zero or empty.
  auto none = decoded<CleanupArgs>({"cleanup"});
  EXPECT_FALSE(none.dry_run);
  EXPECT_FALSE(none.yes);
  EXPECT_EQ(none.older_than, std::nullopt);
  EXPECT_EQ(none.keep, std::nullopt);
  EXPECT_FALSE(none.include_evidence);
  EXPECT_FALSE(none.json);

  EXPECT_TRUE(decoded<CleanupArgs>({"cleanup", "--dry-run"}).dry_run);
  EXPECT_TRUE(decoded<CleanupArgs>({"cleanup", "--yes"}).yes);

  // The age is the cleanup command's to read; the tree passes any text on.
  auto all = decoded<CleanupArgs>({"cleanup", "--yes", "--older-than", "banana", "--keep", "3", "--include-evidence",
                                   "--json"});
  EXPECT_EQ(all.older_than, "banana");
  EXPECT_EQ(all.keep, 3u);
  EXPECT_TRUE(all.include_evidence);
  EXPECT_TRUE(all.json);
  // The equals form with nothing after it yields an empty text, not an absent option.
  EXPECT_EQ(decoded<CleanupArgs>({"cleanup", "--older-than="}).older_than, "");

  // --keep accepts a leading plus and leading zeros, and reaches the full unsigned 64-bit range:
  // 18446744073709551615 is UINT64_MAX.
  const std::vector<std::pair<std::string, uint64_t>> keeps = {
      {"+3", 3}, {"0", 0}, {"007", 7}, {"18446744073709551615", UINT64_MAX}};
  for (const auto& [text, value] : keeps) EXPECT_EQ(decoded<CleanupArgs>({"cleanup", "--keep", text}).keep, value);
}

TEST(BackupCommandLine, UsageErrors) {
  // A lone "-1" after --keep is read as another option, so the value is reported missing.
  // --keep=-1 binds it and refuses it as invalid. "-a.tar" is taken as a short option -a, and one
  // past UINT64_MAX is refused.
  expect_refused({
      {{"backup", "list"}, "unrecognized subcommand 'list'"},
      {{"backup", "verify"}, "the following required arguments were not provided:\n  <ARCHIVE>"},
      {{"backup", "verify", "a.tar", "extra"}, "unexpected argument 'extra' found"},
      {{"backup", "restore", "a.tar"}, "the following required arguments were not provided:\n  --into <DIR>"},
      {{"backup", "restore", "--into", "d"}, "the following required arguments were not provided:\n  <ARCHIVE>"},
      {{"backup", "restore", "a.tar", "--into"}, "a value is required for '--into <DIR>'"},
      {{"backup", "create", "--out", "a", "--out", "b"}, "the argument '--out <DIR>' cannot be used multiple times"},
      {{"backup", "create", "--out", ""}, "invalid value '' for '--out <DIR>'"},
      {{"backup", "verify", "-a.tar"}, "unexpected argument '-a' found"},
      {{"cleanup", "--dry-run", "--yes"}, "the argument '--dry-run' cannot be used with '--yes'"},
      {{"cleanup", "--yes", "--dry-run"}, "cannot be used with"},
      {{"cleanup", "--keep", "-1"}, "a value is required for '--keep <N>'"},
      {{"cleanup", "--keep=-1"}, "invalid value '-1' for '--keep <N>'"},
      {{"cleanup", "--keep", "3.5"}, "invalid value '3.5' for '--keep <N>'"},
      {{"cleanup", "--keep", ""}, "invalid value '' for '--keep <N>'"},
      {{"cleanup", "--keep", "++3"}, "invalid value '++3' for '--keep <N>'"},
      {{"cleanup", "--keep", "18446744073709551616"}, "invalid value '18446744073709551616' for '--keep <N>'"},
      {{"cleanup", "--json", "--json"}, "the argument '--json' cannot be used multiple times"},
      {{"cleanup", "--older-than"}, "a value is required for '--older-than <AGE>'"},
      {{"cleanup", "now"}, "unexpected argument 'now' found"},
  });
}

TEST(BackupCommandLine, Help) {
  // Backup alone prints its help as a usage error that starts with the about line, then the usage
  // line.
  const std::string alone = usage_error({"backup"});
  EXPECT_EQ(alone.rfind("Back up, verify or restore the job store, enrollments and config\n\nUsage: quillhart backup ", 0),
            0u)
      << alone;
  for (const char* sub : {"create", "verify", "restore"}) EXPECT_TRUE(lists_subcommand(alone, sub)) << sub;

  const std::string create = help_page({"backup", "create", "--help"});
  // The default text comes twice, once in the description and once as the generated bracket.
  EXPECT_NE(create.find("Directory for the archive (default: the current directory) [default: .]"), std::string::npos)
      << create;
  const std::string cleanup = help_page({"cleanup", "-h"});
  // Cleanup's help starts with its about line.
  EXPECT_EQ(cleanup.rfind("Plan (or with --yes, remove) finished jobs' clones, MCP logs and evidence\n", 0), 0u);
  EXPECT_NE(cleanup.find("--keep <N>"), std::string::npos);
  EXPECT_NE(cleanup.find("--older-than <AGE>"), std::string::npos);
}

}  // namespace
}  // namespace qh::test
