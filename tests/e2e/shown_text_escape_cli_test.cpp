// Text that comes from outside the program (a value in a project's own
// file, a folder's name, a value typed on the command line, a path handed to
// an export, the data home's path, a copy of the program on PATH) reaches the
// terminal with its control characters shown as text, in errors, usage
// errors and what standard output confirms. Each row runs the real binary
// with such a text and compares everything it wrote: the words stay
// readable, a usage error keeps its lines, and nothing raw gets through.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/automation_rows.h"
#include "support/control_bytes.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"
#include "task_store/task_store.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

// A clear-screen, a terminal title ended by a bell, and a colour.
const std::string kHostileText = "x\x1b[2J\x1b]0;title\x07\x1b[31my";
// The same as the program shows it.
const std::string kHostileShown = "x\\u{1b}[2J\\u{1b}]0;title\\u{7}\\u{1b}[31my";

struct ShownRow {
  std::string name;
  // Prepares the sandbox and returns the run; `expect` gets the sandbox for
  // the paths it names.
  std::function<RunOptions(Sandbox&)> arrange;
  int status;
  std::function<std::string(const Sandbox&)> out;
  std::function<std::string(const Sandbox&)> err;
};

std::string nothing_written(const Sandbox&) { return ""; }

// A git checkout named with the hostile text, inside the work folder.
fs::path hostile_checkout(Sandbox& sb) {
  const fs::path dir = sb.work() / kHostileText;
  fs::create_directories(dir);
  sb.git_init(dir);
  return dir;
}

std::string shown_checkout(const Sandbox& sb) { return (sb.work() / kHostileShown).string(); }

RunOptions in_hostile_checkout(Sandbox& sb, std::vector<std::string> args) {
  RunOptions o;
  o.args = std::move(args);
  o.cwd = hostile_checkout(sb);
  return o;
}

RunOptions with_hostile_policy(Sandbox& sb, std::vector<std::string> args) {
  sb.git_init(sb.work());
  sb.dir().write("work/.quillhart/policy.toml",
                 "order = [\"claude\", \"x\\u001b[2J\\u001b]0;title\\u0007\\u001b[31my\"]\n");
  RunOptions o;
  o.args = std::move(args);
  return o;
}

std::string policy_error(const Sandbox& sb) {
  return fmt::format(
      "quillhart: corrupt policy file at {}: unknown agent `{}` in key `order`, expected one of claude, codex, "
      "opencode, agy, pi, goose, copilot, muse, kilo, kimi, grok, hermes\n",
      (sb.work() / ".quillhart" / "policy.toml").string(), kHostileShown);
}

RunOptions args_only(std::vector<std::string> args) {
  RunOptions o;
  o.args = std::move(args);
  return o;
}

// One run of every workspace's automation, so that an export has something
// to write.
void store_one_run(const Sandbox& sb) {
  TaskStore store = open_test_store(task_store_dir(sb.data_home()));
  store_run(store, queued_run(command_automation(sb.work(), "/bin/true")));
}

std::vector<ShownRow> shown_rows() {
  return {
      {"PolicyShow",
       [](Sandbox& sb) {
         return with_hostile_policy(sb, {"policy", "show"});
       },
       1, nothing_written, policy_error},
      {"PolicyTest",
       [](Sandbox& sb) {
         return with_hostile_policy(sb, {"policy", "test"});
       },
       1, nothing_written, policy_error},
      {"ContinueInAFolder", [](Sandbox& sb) { return in_hostile_checkout(sb, {"continue"}); }, 1, nothing_written,
       [](const Sandbox& sb) {
         return fmt::format("quillhart: no agent has a session in {}; start one with `quillhart run <agent>`\n",
                            shown_checkout(sb));
       }},
      {"HandoffInAFolder", [](Sandbox& sb) { return in_hostile_checkout(sb, {"handoff"}); }, 1, nothing_written,
       [](const Sandbox& sb) {
         return fmt::format("quillhart: no agent has a session in {}; start one with `quillhart run <agent>`\n",
                            shown_checkout(sb));
       }},
      {"ValueOfAnOption",
       [](Sandbox&) {
         return args_only({"ledger", "ls", "--limit", kHostileText});
       },
       2, nothing_written,
       [](const Sandbox&) {
         return fmt::format(
             "error: invalid value '{}' for '--limit <LIMIT>': expected an unsigned decimal integer\n\n"
             "Usage: quillhart ledger ls [OPTIONS]\n\nFor more information, try '--help'.\n",
             kHostileShown);
       }},
      {"UnknownSubcommand", [](Sandbox&) { return args_only({kHostileText}); }, 2, nothing_written,
       [](const Sandbox&) {
         return fmt::format(
             "error: unrecognized subcommand '{}'\n\nUsage: quillhart [OPTIONS] [COMMAND]\n\n"
             "For more information, try '--help'.\n",
             kHostileShown);
       }},
      {"LedgerExportConfirms",
       [](Sandbox&) {
         return args_only({"ledger", "export", kHostileText});
       },
       0, [](const Sandbox&) { return fmt::format("Exported 0 receipts to {}\n", kHostileShown); }, nothing_written},
      {"LedgerExportOfANameThatIsNotUtf8",
       [](Sandbox&) {
         return args_only({"ledger", "export",
                           "bad\xff"
                           "name"});
       },
       0, [](const Sandbox&) { return std::string("Exported 0 receipts to bad\xEF\xBF\xBDname\n"); }, nothing_written},
      {"LedgerExportFails",
       [](Sandbox&) {
         return args_only({"ledger", "export", kHostileText + "/out.jsonl"});
       },
       1, nothing_written,
       [](const Sandbox&) {
         return fmt::format("quillhart: could not create export {}/out.jsonl: No such file or directory\n",
                            kHostileShown);
       }},
      {"LedgerExportRefuses",
       [](Sandbox& sb) {
         fs::create_directories(sb.work() / kHostileText / ".quillhart");
         return args_only({"ledger", "export", kHostileText + "/.quillhart/ledger.jsonl"});
       },
       1, nothing_written,
       [](const Sandbox&) {
         return fmt::format(
             "quillhart: cannot export the ledger onto {}/.quillhart/ledger.jsonl: it is a workspace's live ledger\n",
             kHostileShown);
       }},
      {"RunsExportConfirms",
       [](Sandbox& sb) {
         store_one_run(sb);
         return args_only({"automation", "runs", "export", kHostileText});
       },
       0, [](const Sandbox&) { return fmt::format("Exported 1 run(s) to {}.\n", kHostileShown); }, nothing_written},
      {"RunsExportFails",
       [](Sandbox& sb) {
         store_one_run(sb);
         return args_only({"automation", "runs", "export", kHostileText + "/out.jsonl"});
       },
       1, nothing_written,
       [](const Sandbox&) {
         return fmt::format("quillhart: Could not create {}/out.jsonl: No such file or directory\n", kHostileShown);
       }},
      {"ProviderAddConfirms",
       [](Sandbox&) {
         return args_only({"provider", "add", kHostileText, "--base-url", "http://127.0.0.1:1/v1", "--api-key-env",
                           "KEY", "--model", "m"});
       },
       0, [](const Sandbox&) { return fmt::format("Saved provider {}\n", kHostileShown); }, nothing_written},
      {"ProviderLsShowsWhatWasTyped",
       [](Sandbox& sb) {
         const RunResult added = sb.run({"provider", "add", kHostileText, "--base-url", "http://127.0.0.1:1/v1",
                                         "--api-key-env", "KEY", "--model", kHostileText});
         EXPECT_EQ(added.exit_code, 0) << added.err;
         return args_only({"provider", "ls"});
       },
       0,
       [](const Sandbox&) {
         return fmt::format("{} {:<40} key_env=KEY models=[{}]\n", kHostileShown, "http://127.0.0.1:1/v1",
                            kHostileShown);
       },
       nothing_written},
      {"ConfigShowsTheDataHome",
       [](Sandbox& sb) {
         RunOptions o = args_only({"config", "show"});
         o.env["QUILLHART_HOME"] = (sb.dir() / kHostileText).string();
         return o;
       },
       0,
       [](const Sandbox& sb) {
         const std::string home = (sb.dir() / kHostileShown).string();
         return fmt::format(
             "data dir  {}  (env QUILLHART_HOME)\nuser      {}/config.toml (missing)\nproject   none\n\n"
             "no settings; built-in defaults apply (`quillhart config show --effective` lists them)\n",
             home, home);
       },
       nothing_written},
      {"LogFileDisabled",
       [](Sandbox& sb) {
         // The data home's path leads through a regular file: no log can be made.
         sb.dir().write(kHostileText, "");
         RunOptions o = args_only({"ledger", "ls"});
         o.env["QUILLHART_HOME"] = (sb.dir() / kHostileText / "home").string();
         o.env["QUILLHART_LOG_FILE"] = "1";
         return o;
       },
       0, nothing_written,
       [](const Sandbox& sb) {
         return fmt::format("quillhart: log file disabled: could not create {}: Not a directory\n",
                            (sb.dir() / kHostileShown).string());
       }},
      {"UpdateCheckOfABadAddress",
       [](Sandbox&) {
         RunOptions o = args_only({"update", "--check"});
         o.env["QUILLHART_UPDATE_URL"] = "http://127.0.0.1:1/" + kHostileText;
         return o;
       },
       1, nothing_written,
       [](const Sandbox&) {
         return fmt::format("quillhart: release source http://127.0.0.1:1/{} is not a URL: invalid character in URL\n",
                            kHostileShown);
       }},
      {"OpenAMissingFolder",
       [](Sandbox& sb) {
         return args_only({"open", (sb.dir() / kHostileText).string()});
       },
       1, nothing_written,
       [](const Sandbox& sb) {
         return fmt::format("quillhart: {} is not a directory\n", (sb.dir() / kHostileShown).string());
       }},
      {"BackupVerifyOfAMissingArchive",
       [](Sandbox& sb) {
         return args_only({"backup", "verify", (sb.dir() / kHostileText).string()});
       },
       1, nothing_written,
       [](const Sandbox& sb) {
         return fmt::format("quillhart: could not open {}: No such file or directory\n",
                            (sb.dir() / kHostileShown).string());
       }},
  };
}

class ShownTextEscape : public ::testing::TestWithParam<ShownRow> {};

TEST_P(ShownTextEscape, ControlCharactersAreShownAsText) {
  const ShownRow& row = GetParam();
  Sandbox sb;
  const RunResult r = sb.run(row.arrange(sb));
  EXPECT_EQ(r.exit_code, row.status) << r.out << r.err;
  EXPECT_EQ(r.out, row.out(sb));
  EXPECT_EQ(r.err, row.err(sb));
  EXPECT_EQ(stray_control_bytes(r.out), "") << r.out;
  EXPECT_EQ(stray_control_bytes(r.err), "") << r.err;
}

INSTANTIATE_TEST_SUITE_P(Everywhere, ShownTextEscape, ::testing::ValuesIn(shown_rows()),
                         [](const auto& info) { return info.param.name; });

// The exports still write under the exact name given: only what is shown is
// escaped.
TEST(ShownTextEscapeFiles, ExportsWriteUnderTheNameAsGiven) {
  Sandbox sb;
  ASSERT_EQ(sb.run({"ledger", "export", kHostileText}).exit_code, 0);
  EXPECT_TRUE(fs::is_regular_file(sb.work() / kHostileText));
  ASSERT_EQ(sb.run({"ledger", "export",
                    "bad\xff"
                    "name"})
                .exit_code,
            0);
  EXPECT_TRUE(fs::is_regular_file(sb.work() / "bad\xff"
                                              "name"));
  store_one_run(sb);
  ASSERT_EQ(sb.run({"automation", "runs", "export", kHostileText + ".runs"}).exit_code, 0);
  EXPECT_TRUE(fs::is_regular_file(sb.work() / (kHostileText + ".runs")));
}

// A copy of the program on PATH in a folder whose name holds control
// characters: the health report's warning names it, escaped; its JSON form
// keeps the path as it is, for programs.
TEST(ShownTextEscapeFiles, ProviderHealthWarningNamesAHostileFolder) {
  Sandbox sb;
  const fs::path stale = sb.dir().write(kHostileText + "/quillhart", "#!/bin/sh\necho 'quillhart 0.7.2'\n");
  fs::permissions(stale, fs::perms::owner_all);
  sb.env["PATH"] = stale.parent_path().string() + ":/usr/bin:/bin";
  const RunResult text = sb.run({"provider", "health", "--no-probe", "--agent", "pi"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  const std::string shown = (sb.dir() / kHostileShown / "quillhart").string();
  EXPECT_NE(text.out.find(fmt::format("  ! `quillhart` on PATH is {} (0.7.2), not this binary", shown)),
            std::string::npos)
      << text.out;
  EXPECT_EQ(stray_control_bytes(text.out), "") << text.out;
  EXPECT_EQ(stray_control_bytes(text.err), "") << text.err;
  const RunResult json = sb.run({"provider", "health", "--json", "--no-probe", "--agent", "pi"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_NE(json.out.find("\\u001b[2J"), std::string::npos) << json.out;
}

}  // namespace
}  // namespace qh::test
