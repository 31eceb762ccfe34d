// Logging set-up seen from outside: the private log file under the data
// home, and a log file that cannot be opened never stopping a command.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/run_binary.h"

namespace qh::test {
namespace {

TEST(LoggingEndToEnd, LogFileIsPrivateUnderTheExpandedDataHome) {
  Sandbox sb;
  RunOptions o;
  // Help ends the process before logging is set up, so run a command instead.
  o.args = {"policy", "show"};
  o.env = {{"QUILLHART_LOG_FILE", "Yes"}, {"QUILLHART_HOME", "~/agent-data"}};
  auto r = sb.run(o);
  EXPECT_EQ(r.err.find("log file disabled"), std::string::npos) << r.err;
  const auto log = sb.home() / "agent-data" / "logs" / "quillhart.log";
  ASSERT_TRUE(std::filesystem::exists(log)) << r.err;
  EXPECT_EQ(file_mode(log), 0600u);
  EXPECT_EQ(file_mode(log.parent_path()), 0700u);
  // Nothing lands in a literal "~" directory under the working directory.
  EXPECT_FALSE(std::filesystem::exists(sb.work() / "~"));
}

// A data home whose name is not UTF-8 is still the data home: the log file
// goes there like everything else, and nothing is made under HOME.
TEST(LoggingEndToEnd, LogFileFollowsADataHomeWhoseNameIsNotUtf8) {
  Sandbox sb;
  const auto data_home = sb.dir() / "qh-\xFF";
  RunOptions o;
  o.args = {"policy", "show"};
  o.env = {{"QUILLHART_LOG_FILE", "1"}, {"QUILLHART_HOME", data_home.string()}};
  auto r = sb.run(o);
  EXPECT_EQ(r.err.find("log file disabled"), std::string::npos) << r.err;
  const auto log = data_home / "logs" / "quillhart.log";
  EXPECT_TRUE(std::filesystem::is_regular_file(log)) << r.err;
  EXPECT_EQ(file_mode(log), 0600u);
  EXPECT_FALSE(std::filesystem::exists(sb.home() / ".quillhart"));
}

TEST(LoggingEndToEnd, ExistingWideModesAreNarrowed) {
  Sandbox sb;
  const auto logs = sb.data_home() / "logs";
  std::filesystem::create_directories(logs);
  sb.dir().write((logs / "quillhart.log").lexically_relative(sb.dir().path()).string(), "old\n");
  ::chmod(logs.c_str(), 0755);
  ::chmod((logs / "quillhart.log").c_str(), 0644);
  RunOptions o;
  o.args = {"policy", "show"};
  o.env = {{"QUILLHART_LOG_FILE", "1"}};
  sb.run(o);
  EXPECT_EQ(file_mode(logs), 0700u);
  EXPECT_EQ(file_mode(logs / "quillhart.log"), 0600u);
}

TEST(LoggingEndToEnd, SymlinkedLogFileIsRefusedOnceAndTheCommandStillRuns) {
  Sandbox sb;
  const auto logs = sb.data_home() / "logs";
  std::filesystem::create_directories(logs);
  std::filesystem::create_symlink(sb.dir() / "elsewhere.log", logs / "quillhart.log");
  RunOptions o;
  o.args = {"policy", "show"};
  o.env = {{"QUILLHART_LOG_FILE", "on"}};
  auto r = sb.run(o);
  const std::string marker = "quillhart: log file disabled: ";
  const auto first = r.err.find(marker);
  ASSERT_NE(first, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(marker, first + 1), std::string::npos) << r.err;
  // The command itself still ran: the same answer as without a log file.
  auto plain = sb.run({"policy", "show"});
  EXPECT_EQ(r.exit_code, plain.exit_code);
  EXPECT_EQ(r.out, plain.out);
  const auto line_end = r.err.find('\n', first);
  EXPECT_EQ(r.err.substr(0, first) + r.err.substr(line_end + 1), plain.err);
  EXPECT_FALSE(std::filesystem::exists(sb.dir() / "elsewhere.log"));
}

// A symbolic link planted at `logs` would take the log, and the mode change,
// to its target: it is refused like a linked log file.
TEST(LoggingEndToEnd, LinkedLogDirectoryIsRefusedAndItsTargetLeftAlone) {
  Sandbox sb;
  const auto elsewhere = sb.dir() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  std::filesystem::create_directories(sb.data_home());
  std::filesystem::create_directory_symlink(elsewhere, sb.data_home() / "logs");
  RunOptions o;
  o.args = {"policy", "show"};
  o.env = {{"QUILLHART_LOG_FILE", "1"}};
  auto r = sb.run(o);
  const std::string marker = "quillhart: log file disabled: ";
  const auto first = r.err.find(marker);
  ASSERT_NE(first, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(marker, first + 1), std::string::npos) << r.err;
  auto plain = sb.run({"policy", "show"});
  EXPECT_EQ(r.exit_code, plain.exit_code);
  EXPECT_EQ(r.out, plain.out);
  EXPECT_EQ(file_mode(elsewhere), 0755u);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

}  // namespace
}  // namespace qh::test
