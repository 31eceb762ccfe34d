/*
 * Checks the config group's two subcommands, show and validate: the flags each decodes into its
 * record, the usage errors it refuses with, and its help text. The helpers decoded_sub,
 * expect_refused, usage_error, help_page and lists_subcommand come from the shared case header.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/command_line_cases.h"

namespace qh::test {
namespace {

using Show = ShowArgs;
using Validate = ValidateArgs;
using Path = std::filesystem::path;

TEST(ConfigCommandLine, ShowDecodes) {
  // With no flags, each boolean is false and the directory is absent.
  auto plain = decoded_sub<ConfigCommand, Show>({"config", "show"});
  EXPECT_FALSE(plain.effective);
  EXPECT_FALSE(plain.json);
  EXPECT_EQ(plain.project_dir, std::nullopt);

  auto both = decoded_sub<ConfigCommand, Show>({"config", "show", "--effective", "--json"});
  EXPECT_TRUE(both.effective);
  EXPECT_TRUE(both.json);
  EXPECT_EQ(both.project_dir, std::nullopt);

  // Kept exactly as typed: resolving it is the config command's business.
  EXPECT_EQ((decoded_sub<ConfigCommand, Show>({"config", "show", "--project-dir", "../other"}).project_dir),
            Path("../other"));
  // The = form keeps a tilde and an embedded space unchanged.
  EXPECT_EQ((decoded_sub<ConfigCommand, Show>({"config", "show", "--project-dir=~/x y"}).project_dir), Path("~/x y"));
}

TEST(ConfigCommandLine, ValidateDecodes) {
  auto plain = decoded_sub<ConfigCommand, Validate>({"config", "validate"});
  EXPECT_EQ(plain.file, std::nullopt);
  EXPECT_FALSE(plain.project);
  EXPECT_EQ(plain.project_dir, std::nullopt);
  EXPECT_FALSE(plain.json);

  // Flags may come in any order, and each lands in its own field.
  auto all = decoded_sub<ConfigCommand, Validate>(
      {"config", "validate", "--project", "--file", "x.toml", "--project-dir", "co", "--json"});
  EXPECT_EQ(all.file, Path("x.toml"));
  EXPECT_TRUE(all.project);
  EXPECT_EQ(all.project_dir, Path("co"));
  EXPECT_TRUE(all.json);
}

TEST(ConfigCommandLine, UsageErrors) {
  // --project without --file is refused by the tree itself. A separate value starting with a dash
  // reads as a missing value, and flags that belong to validate are unknown to show.
  expect_refused({
      {{"config", "validate", "--project"}, "the following required arguments were not provided:\n  --file <PATH>"},
      {{"config", "validate", "--json", "--json"}, "the argument '--json' cannot be used multiple times"},
      {{"config", "validate", "--file"}, "a value is required for '--file <PATH>' but none was supplied"},
      {{"config", "show", "--project-dir"}, "a value is required for '--project-dir <DIR>'"},
      {{"config", "validate", "--file", "-x.toml"}, "a value is required for '--file <PATH>'"},
      {{"config", "show", "--file", "x"}, "unexpected argument '--file' found"},
      {{"config", "show", "extra"}, "unexpected argument 'extra' found"},
      {{"config", "list"}, "unrecognized subcommand 'list'"},
      {{"config", "path"}, "unrecognized subcommand 'path'"},
      {{"config", "--json"}, "unexpected argument '--json' found"},
  });
  // The = form lets a dash-led value through, so such a file name can still be given.
  EXPECT_EQ((decoded_sub<ConfigCommand, Validate>({"config", "validate", "--file=-x.toml"}).file), Path("-x.toml"));
}

TEST(ConfigCommandLine, Help) {
  // A bare group is a usage error whose text opens with the group's about and lists its
  // subcommands.
  const std::string alone = usage_error({"config"});
  EXPECT_EQ(alone.rfind("Show or check settings: each value, its source and what reads it\n\nUsage: quillhart config ", 0),
            0u)
      << alone;
  EXPECT_TRUE(lists_subcommand(alone, "show"));
  EXPECT_TRUE(lists_subcommand(alone, "validate"));

  EXPECT_NE(help_page({"config", "show", "--help"}).find("Usage: quillhart config show [OPTIONS]\n"),
            std::string::npos);
  const std::string validate = help_page({"config", "validate", "-h"});
  EXPECT_NE(validate.find("Usage: quillhart config validate [OPTIONS]\n"), std::string::npos);
  EXPECT_NE(validate.find("--file <PATH>"), std::string::npos);
  EXPECT_NE(validate.find("--project-dir <DIR>"), std::string::npos);
  EXPECT_NE(validate.find("Check --file under project rules (only project keys allowed)"), std::string::npos);
}

}  // namespace
}  // namespace qh::test
