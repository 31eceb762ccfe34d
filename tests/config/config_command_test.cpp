/*
 * Runs the config show and validate commands end to end against a temporary data home and working
 * directory. The fixture builds a CommandContext from two string streams, both directories, a flag
 * saying whether the home came from the environment, and a lookup over an in-memory env map; it
 * then calls config_command_run and captures the status and both outputs. Tests write config files
 * or set env entries before each call, then check the text or JSON output, the error messages and
 * which stream they went to. The last two tests call the row and value formatters directly.
 */
#include "config/config_command.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <sstream>

#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// What one command run produced: its status plus everything written to standard output and to
// standard error.
struct CmdRun {
  Status status;
  std::string out;
  std::string err;
};

class ConfigCommandTest : public ::testing::Test {
 protected:
  // home stands in for the data home and work for the current directory; both are created empty
  // inside the fixture's temporary directory.
  ConfigCommandTest() {
    home = tmp.path() / "qh-home";
    work = tmp.path() / "work";
    fs::create_directories(home);
    fs::create_directories(work);
  }

  // Fresh streams on every call mean each CmdRun holds only that run's output. The lookup captures
  // this and reads env when it is called, so entries set before run take effect, and a missing
  // name reads as unset.
  CmdRun run(ConfigCommand command) {
    std::ostringstream out, err;
    CommandContext ctx{out, err, work, home, home_from_env,
                       [this](std::string_view name) -> std::optional<std::string> {
                         auto it = env.find(std::string(name));
                         if (it == env.end()) return std::nullopt;
                         return it->second;
                       }};
    Status st = config_command_run(command, ctx);
    return CmdRun{std::move(st), out.str(), err.str()};
  }
  CmdRun show(ShowArgs a) { return run(ConfigCommand{a}); }
  CmdRun validate(ValidateArgs a) { return run(ConfigCommand{a}); }

  TempDir tmp;
  fs::path home, work;
  // Starts true, so show labels the data dir as coming from QUILLHART_HOME; a test sets it false
  // to see the "(default)" label.
  bool home_from_env = true;
  std::map<std::string, std::string> env;
};

// getline drops the final empty piece after a trailing newline, so "a\n" gives one element.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A missing user config is not a problem: it is reported ok with "(missing)", followed by the
// environment check. The JSON form lists the same checked items with an empty issues array.
TEST_F(ConfigCommandTest, ValidateWithNothingSet) {
  auto r = validate({});
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.out, "ok  " + (home / "config.toml").string() + " (missing)\nok  environment overrides\n");
  EXPECT_EQ(r.err, "");

  r = validate({.json = true});
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.out, "{\n  \"checked\": [\n    \"" + (home / "config.toml").string() +
                       " (missing)\",\n    \"environment overrides\"\n  ],\n  \"issues\": [],\n  \"ok\": true\n}\n");
}

// Every issue is collected instead of stopping at the first. Each one is path:line:column plus the
// message, and the status message counts them. In JSON mode the issues sit inside the document on
// standard output, and standard error stays empty.
TEST_F(ConfigCommandTest, ValidateReportsEveryProblemOnStandardError) {
  tmp.write("qh-home/config.toml", "[jobs]\nparallel = 2\ntimeout_seconds = 0\n");
  auto r = validate({});
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().message(), "2 config problems");
  EXPECT_EQ(r.out, "");
  auto err = lines(r.err);
  ASSERT_EQ(err.size(), 2u);
  EXPECT_EQ(err[0], (home / "config.toml").string() +
                        ":2:1: unknown key `jobs.parallel`; [jobs] accepts: concurrency, max_handoffs, timeout_seconds");
  EXPECT_EQ(err[1], (home / "config.toml").string() + ":3:1: `jobs.timeout_seconds` must be 1\u201310800, not 0");

  r = validate({.json = true});
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().message(), "2 config problems");
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["ok"], false);
  ASSERT_EQ(doc["issues"].size(), 2u);
  EXPECT_EQ(doc["issues"][0]["location"], (home / "config.toml").string() + ":2:1");
  EXPECT_EQ(doc["issues"][1]["message"], "`jobs.timeout_seconds` must be 1\u201310800, not 0");
  EXPECT_EQ(r.err, "");
}

// The count is singular at one, and an env problem is located as "env NAME".
TEST_F(ConfigCommandTest, OneProblemIsSingular) {
  env["QUILLHART_RETENTION_KEEP"] = "lots";
  auto r = validate({});
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().message(), "1 config problem");
  EXPECT_EQ(r.err, "env QUILLHART_RETENTION_KEEP: `retention.keep` must be an integer\n");
}

// With an explicit file, only that file is checked, and a missing one is a single problem located
// at the path as given. With project also set, project rules apply: retention.keep is user-only,
// and column 11 points at "keep", right after the 10 characters of "retention.".
TEST_F(ConfigCommandTest, ValidateOneFile) {
  auto r = validate({.file = fs::path("nope.toml")});
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().message(), "1 config problem");
  EXPECT_EQ(r.err, "nope.toml: does not exist\n");

  r = validate({.file = fs::path("nope.toml"), .json = true});
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["checked"], nlohmann::json::array({"nope.toml"}));
  EXPECT_EQ(doc["issues"][0]["location"], "nope.toml");
  EXPECT_EQ(doc["issues"][0]["message"], "does not exist");

  fs::path f = tmp.write("p.toml", "retention.keep = 3\n");
  r = validate({.file = f});
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.out, "ok  " + f.string() + "\n");
  r = validate({.file = f, .project = true});
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.err, f.string() + ":1:11: `retention.keep` can only be set in the user config ($QUILLHART_HOME/config.toml)\n");
}

// With a .git directory in work, the file under work/.quillhart is found and listed between the
// user file and the environment check.
TEST_F(ConfigCommandTest, ValidateListsTheProjectFile) {
  fs::create_directories(work / ".git");
  fs::path project = tmp.write("work/.quillhart/config.toml", "jobs.timeout_seconds = 10\n");
  auto r = validate({});
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(lines(r.out), (std::vector<std::string>{"ok  " + (home / "config.toml").string() + " (missing)",
                                                    "ok  " + project.string() + " (found)",
                                                    "ok  environment overrides"}));
}

// With no settings, show prints the data dir and its source, the state of the user and project
// files, then a hint in place of the table.
TEST_F(ConfigCommandTest, ShowWithNothingSet) {
  auto r = show({});
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.out, "data dir  " + home.string() + "  (env QUILLHART_HOME)\nuser      " +
                       (home / "config.toml").string() +
                       " (missing)\nproject   none\n\nno settings; built-in defaults apply (`quillhart config show "
                       "--effective` lists them)\n");
  home_from_env = false;
  r = show({});
  EXPECT_EQ(lines(r.out)[0], "data dir  " + home.string() + "  (default)");
}

// The 8 lines are three header lines, a blank, the table header and three key rows sorted by key.
// The key column is padded to 22 and the value column to 21. src_w is the user source plus 2 for
// its ":N" line suffix plus a 2-space gap. Env sources name their variable, and no line ends in
// spaces.
TEST_F(ConfigCommandTest, ShowListsSetKeysAsATable) {
  tmp.write("qh-home/config.toml", "providers.priority = [\"codex\", \"claude\"]\nlog.level = \"info\"\n");
  env["QUILLHART_JOBS_TIMEOUT_SECONDS"] = "600";
  auto r = show({});
  ASSERT_TRUE(r.status.ok()) << r.status.error().to_string();
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[1], "user      " + (home / "config.toml").string() + " (found)");
  EXPECT_EQ(out[3], "");
  std::string user = "user " + (home / "config.toml").string();
  size_t src_w = user.size() + 2 + 2;
  auto pad = [](std::string s, size_t w) { return s + std::string(w - s.size(), ' '); };
  EXPECT_EQ(out[4], pad("key", 22) + pad("value", 21) + pad("source", src_w) + "read by");
  EXPECT_EQ(out[5], pad("jobs.timeout_seconds", 22) + pad("600", 21) + pad("env QUILLHART_JOBS_TIMEOUT_SECONDS", src_w) +
                        "maint enroll");
  EXPECT_EQ(out[6], pad("log.level", 22) + pad("\"info\"", 21) + pad(user + ":2", src_w) + "reserved: nothing reads it yet");
  EXPECT_EQ(out[7], pad("providers.priority", 22) + pad("[\"codex\", \"claude\"]", 21) + pad(user + ":1", src_w) +
                        "maint enroll");
  for (const auto& l : out) EXPECT_TRUE(l.empty() || l.back() != ' ') << "[" << l << "]";
}

// The 23 lines are four header lines, one table header and a row for each of the 18 keys; the
// first row is auth.store_dir, which is unset and read by nothing.
TEST_F(ConfigCommandTest, ShowEffectiveListsEveryKey) {
  auto r = show({.effective = true});
  ASSERT_TRUE(r.status.ok());
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 4u + 1u + 18u);
  EXPECT_EQ(out[5].rfind("auth.store_dir", 0), 0u);
  EXPECT_NE(out[5].find("(unset)"), std::string::npos);
  EXPECT_NE(out[5].find("reserved: nothing reads it yet"), std::string::npos);
  bool saw_priority = false;
  for (const auto& l : out) {
    EXPECT_TRUE(l.empty() || l.back() != ' ') << "[" << l << "]";
    if (l.rfind("providers.priority", 0) == 0) {
      saw_priority = true;
      EXPECT_NE(l.find("[\"claude\"]  default  maint enroll"), std::string::npos) << l;
    }
  }
  EXPECT_TRUE(saw_priority);
}

// The JSON is pretty-printed with object keys in ascending order at every level; the order loop
// checks that the per-key fields appear in sorted order from the first "env". reserved equals
// read_by being null. An env override appears as its parsed integer with an env source, and a key
// with no variable has a null env.
TEST_F(ConfigCommandTest, ShowJsonHasSortedKeysAndEveryField) {
  env["QUILLHART_RETENTION_KEEP"] = "2";
  auto r = show({.effective = true, .json = true});
  ASSERT_TRUE(r.status.ok());
  // Pretty form, keys in ascending order at every level.
  EXPECT_EQ(r.out.rfind("{\n  \"data_dir\": {\n    \"source\": \"env QUILLHART_HOME\",\n    \"value\": ", 0), 0u)
      << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  auto doc = nlohmann::json::parse(r.out);
  std::vector<std::string> top;
  for (auto it = doc.begin(); it != doc.end(); ++it) top.push_back(it.key());
  EXPECT_EQ(top, (std::vector<std::string>{"data_dir", "keys", "project_config", "user_config"}));
  EXPECT_TRUE(doc["project_config"].is_null());
  EXPECT_EQ(doc["user_config"], (nlohmann::json{{"found", false}, {"path", (home / "config.toml").string()}}));
  ASSERT_EQ(doc["keys"].size(), 18u);
  size_t keys_pos = r.out.find("\"env\": ");
  ASSERT_NE(keys_pos, std::string::npos);
  const char* order[] = {"\"env\"", "\"help\"", "\"key\"", "\"project_allowed\"", "\"read_by\"",
                         "\"reserved\"", "\"source\"", "\"value\""};
  size_t pos = keys_pos;
  for (const char* k : order) {
    size_t next = r.out.find(k, pos);
    ASSERT_NE(next, std::string::npos) << k;
    pos = next;
  }
  for (const auto& k : doc["keys"]) {
    EXPECT_EQ(k["reserved"], nlohmann::json(k["read_by"].is_null()));
    if (k["key"] == "retention.keep") {
      EXPECT_EQ(k["value"], 2);
      EXPECT_EQ(k["source"], "env QUILLHART_RETENTION_KEEP");
      EXPECT_EQ(k["env"], "QUILLHART_RETENTION_KEEP");
      EXPECT_EQ(k["read_by"], "cleanup");
      EXPECT_EQ(k["project_allowed"], false);
    }
    if (k["key"] == "providers.priority") {
      EXPECT_EQ(k["value"], nlohmann::json::array({"claude"}));
    }
    if (k["key"] == "update.mode") {
      EXPECT_TRUE(k["value"].is_null());
      EXPECT_TRUE(k["env"].is_null());
      EXPECT_EQ(k["help"], "How the CLI updates itself.");
    }
    if (k["key"] == "telemetry.enabled") {
      EXPECT_EQ(k["value"], false);
    }
  }
}

// project_dir sends show to another directory; without effective, only the key set there is
// listed, with a project source and line.
TEST_F(ConfigCommandTest, ShowJsonNamesTheProjectFile) {
  fs::create_directories(tmp.path() / "other");
  fs::path project = tmp.write("other/.quillhart/config.toml", "jobs.max_handoffs = 0\n");
  auto r = show({.json = true, .project_dir = tmp.path() / "other"});
  ASSERT_TRUE(r.status.ok());
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["project_config"], (nlohmann::json{{"found", true}, {"path", project.string()}}));
  ASSERT_EQ(doc["keys"].size(), 1u);
  EXPECT_EQ(doc["keys"][0]["source"], "project " + project.string() + ":1");
}

// With any problem, show prints nothing and returns every problem, file before env, in one message
// that points to validate.
TEST_F(ConfigCommandTest, ShowRefusesAnInvalidConfiguration) {
  tmp.write("qh-home/config.toml", "colour = 1\n");
  env["QUILLHART_JOBS_MAX_HANDOFFS"] = "5";
  auto r = show({});
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status.error().message(),
            (home / "config.toml").string() +
                ":1:1: unknown section `colour`; known sections: auth, jobs, log, paths, providers, retention, server, "
                "telemetry, update\nenv QUILLHART_JOBS_MAX_HANDOFFS: `jobs.max_handoffs` must be 0\u20131, not 5\n"
                "(run `quillhart config validate` for details)");
}

// A project dir inside the data home is refused by both commands with the same message and no
// output.
TEST_F(ConfigCommandTest, ProjectDirInsideTheDataHomeFailsBothSubcommands) {
  fs::create_directories(home / "maintenance-work/x");
  std::string expected =
      (home / "maintenance-work/x").string() + " is inside $QUILLHART_HOME; job clones are never read as project config";
  auto r = show({.project_dir = home / "maintenance-work/x"});
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().message(), expected);
  r = validate({.project_dir = home / "maintenance-work/x"});
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().message(), expected);
  EXPECT_EQ(r.out, "");
}

// A directory at the user config path is reported as not a regular file, yet the checked list
// still marks it missing.
TEST_F(ConfigCommandTest, UserConfigThatIsADirectoryIsMissing) {
  fs::create_directories(home / "config.toml");
  auto r = validate({});
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.err, (home / "config.toml").string() + ": is not a regular file\n");
  r = validate({.json = true});
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["checked"][0], (home / "config.toml").string() + " (missing)");
}

// Widths are counted in characters, so the two-byte é pads like one. Each cell is padded to its
// width and followed by a two-space gap. A cell that is too wide is kept whole and pushes the next
// column right, cells past the last width are dropped, and trailing spaces are trimmed.
TEST(ConfigTableRow, PadsByCharactersAndTrimsTheEnd) {
  size_t widths[4] = {4, 3, 2, 6};
  EXPECT_EQ(format_config_table_row(widths, {"\u00e9", "ab", "c", "d"}), "\u00e9     ab   c   d");
  EXPECT_EQ(format_config_table_row(widths, {"a", "b"}), "a     b");
  EXPECT_EQ(format_config_table_row(widths, {"toolong", "x", "y", "z", "ignored"}), "toolong  x    y   z");
}

TEST(ConfigValueCell, QuotesTextsLikeLiterals) {
  EXPECT_EQ(format_config_value(std::monostate{}), "(unset)");
  EXPECT_EQ(format_config_value(int64_t{-4}), "-4");
  EXPECT_EQ(format_config_value(true), "true");
  EXPECT_EQ(format_config_value(std::string("a\"b\\c")), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(format_config_value(std::string("t\tr\rn\nz") + std::string(1, '\0')), "\"t\\tr\\rn\\nz\\0\"");
  EXPECT_EQ(format_config_value(std::string("\x01\x7f\u200b\u00e9 x'")), "\"\\u{1}\\u{7f}\\u{200b}\u00e9 x'\"");
  EXPECT_EQ(format_config_value(std::vector<std::string>{}), "[]");
  EXPECT_EQ(format_config_value(std::vector<std::string>{"a", "b"}), "[\"a\", \"b\"]");
}

}  // namespace
}  // namespace qh
