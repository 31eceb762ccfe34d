// `quillhart config show` and `quillhart config validate` through the real
// binary, and the project folder they (and `memory show`) are pointed at.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/run_binary.h"

namespace qh::test {
namespace {

// With no config file and no project, `show` names each source. The data dir carries the "(env
// QUILLHART_HOME)" tag, the user file is shown under the data home as missing, and the project is
// none. `validate` counts a missing user file as ok.
TEST(ConfigCli, NothingSetShowsDefaultsApplyAndValidatesOk) {
  Sandbox sb;
  auto show = sb.run({"config", "show"});
  EXPECT_EQ(show.exit_code, 0) << show.err;
  const std::string user = (sb.data_home() / "config.toml").string();
  EXPECT_EQ(show.out, "data dir  " + sb.data_home().string() + "  (env QUILLHART_HOME)\n" +
                          "user      " + user + " (missing)\n" + "project   none\n\n" +
                          "no settings; built-in defaults apply (`quillhart config show --effective` lists them)\n");

  auto validate = sb.run({"config", "validate"});
  EXPECT_EQ(validate.exit_code, 0) << validate.err;
  EXPECT_EQ(validate.out, "ok  " + user + " (missing)\nok  environment overrides\n");
}

TEST(ConfigCli, ProblemsGoToStandardErrorWithTheirLocationsAndFail) {
  Sandbox sb;
  sb.dir().write("qh-home/config.toml", "[jobs]\ntimeout_seconds = \"x\"\n");
  auto r = sb.run({"config", "validate"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  const std::string user = (sb.data_home() / "config.toml").string();
  EXPECT_NE(r.err.find(user + ":2:1: "), std::string::npos) << r.err;
  // rfind finds the last "quillhart: ", so the one-problem summary must be the final line of
  // stderr.
  EXPECT_EQ(r.err.substr(r.err.rfind("quillhart: ")), "quillhart: 1 config problem\n");

  // `show` refuses to present settings it cannot trust.
  auto show = sb.run({"config", "show"});
  EXPECT_EQ(show.exit_code, 1);
  EXPECT_EQ(show.out, "");
  EXPECT_NE(show.err.find("(run `quillhart config validate` for details)"), std::string::npos) << show.err;
}

// The project file sets two keys, and only retention.keep is reported, so a project file may set
// jobs.max_handoffs but not retention.keep. The JSON keys come in sorted order: "checked",
// "issues", then "ok". The problem count still goes to stderr when --json is given.
TEST(ConfigCli, ProjectFileMaySetOnlyItsKeysAndJsonIsSorted) {
  Sandbox sb;
  // The work folder is made a git repository and the project file is written under its .quillhart
  // folder. No --project-dir is passed, and the problem is still reported from that file.
  sb.git_init(sb.work());
  sb.dir().write("work/.quillhart/config.toml", "[jobs]\nmax_handoffs = 1\n[retention]\nkeep = 3\n");
  auto r = sb.run({"config", "validate", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("\"checked\": ["), std::string::npos) << r.out;
  EXPECT_LT(r.out.find("\"checked\""), r.out.find("\"issues\""));
  EXPECT_LT(r.out.find("\"issues\""), r.out.find("\"ok\": false"));
  EXPECT_NE(r.out.find("retention.keep"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("jobs.max_handoffs"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "quillhart: 1 config problem\n");
}

// A project folder given on the command line that is not there, or is a
// file, is an error naming it: never a project that has no settings.
TEST(ConfigCli, AProjectFolderThatIsNotAFolderIsAnErrorNamingIt) {
  Sandbox sb;
  // The parent "gone" does not exist either, so resolving the path fails. In contrast, `file`
  // exists but is a regular file.
  const std::filesystem::path missing = sb.dir() / "gone" / "shop";
  const std::filesystem::path file = sb.dir().write("shop.txt", "not a folder\n");
  struct Given {
    const char* name;
    std::filesystem::path dir;
    std::string error;
  };
  const std::vector<Given> given = {
      {"missing", missing, "quillhart: could not resolve " + missing.string() + ": No such file or directory\n"},
      {"a file", file, "quillhart: " + file.string() + " is not a directory\n"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"config", "show", "--project-dir"},     {"config", "show", "--effective", "--json", "--project-dir"},
      {"config", "validate", "--project-dir"}, {"config", "validate", "--json", "--project-dir"},
      {"memory", "show", "--project"},
  };
  // This runs two bad paths against five commands, ten runs in all. Each must exit 1 with stderr
  // exactly equal to the expected message and nothing on stdout.
  for (const Given& g : given) {
    // args is a copy, so push_back adds the path without changing the shared command list for the
    // next case.
    for (std::vector<std::string> args : commands) {
      args.push_back(g.dir.string());
      // Each failure is labelled with the case name and the whole command line.
      SCOPED_TRACE(fmt::format("{}: {}", g.name, fmt::join(args, " ")));
      const RunResult r = sb.run(args);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, g.error);
    }
  }
  // A folder that is there but holds no settings is still no error.
  for (std::vector<std::string> args : commands) {
    // The sandbox folder itself exists and holds no .quillhart settings. Every command must accept
    // it and exit 0.
    args.push_back(sb.dir().path().string());
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const RunResult r = sb.run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
}

// The user file sets 900 and the environment sets 1200. The environment value wins and is shown
// with its source. The variable name is QUILLHART_ followed by the section and key in upper case,
// so jobs.timeout_seconds becomes QUILLHART_JOBS_TIMEOUT_SECONDS.
TEST(ConfigCli, EnvironmentOverrideWinsAndNamesItsSource) {
  Sandbox sb;
  sb.dir().write("qh-home/config.toml", "[jobs]\ntimeout_seconds = 900\n");
  RunOptions o;
  o.args = {"config", "show"};
  o.env = {{"QUILLHART_JOBS_TIMEOUT_SECONDS", "1200"}};
  auto r = sb.run(o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("jobs.timeout_seconds"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1200"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("env QUILLHART_JOBS_TIMEOUT_SECONDS"), std::string::npos) << r.out;
}

// An empty QUILLHART_HOME is treated as unset, so the data dir falls back to ~/.quillhart under
// the sandbox home and is tagged "(default)". Only the first output line is compared.
TEST(ConfigCli, EmptyDataHomeVariableCountsAsUnset) {
  Sandbox sb;
  RunOptions o;
  o.args = {"config", "show"};
  o.env = {{"QUILLHART_HOME", ""}};
  auto r = sb.run(o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "data dir  " + (sb.home() / ".quillhart").string() + "  (default)");
}

// A project's config.toml arrives with a cloned repository: whatever of it a
// problem quotes reaches the terminal escaped, while JSON keeps it exact.
TEST(ConfigCli, TextQuotedFromAProjectFileIsShownEscaped) {
  // Each case supplies three strings: the file's text, how the quoted part must look on stderr,
  // and how it must look in the JSON output.
  struct ConfigCliCase {
    std::string file;     // the project's config.toml
    std::string shown;    // part of the problem line as printed
    std::string in_json;  // the same part in `validate --json`
  };
  // The escaped forms are raw strings, so their backslashes are literal. In the third case
  // "\xc2\x9b" and "31m" are split into separate literals because a C++ \x escape takes every hex
  // digit that follows it and would otherwise swallow the "31".
  const std::vector<ConfigCliCase> cases = {
      {"[providers]\npriority = [\"\\u001b]0;pwned\\u0007\\u001b[2J\"]\n", R"("\u{1b}]0;pwned\u{7}\u{1b}[2J")",
       R"(\"\u001b]0;pwned\u0007\u001b[2J\")"},
      {"[providers]\n\"a\\u202eb\" = 1\n", "`providers.a\\u{202e}b`", "`providers.a\u202eb`"},
      {"\"\\u009b31m\\u2066\" = 1\n", "`\\u{9b}31m\\u{2066}`", "`\xc2\x9b" "31m\u2066`"},
      {"[jobs]\nmax_handoffs = 1 \u202e\n", "saw '\\u{202e}'", "saw '\u202e'"},
  };
  for (const ConfigCliCase& c : cases) {
    // Each case gets a fresh sandbox, so one case's project file never carries into the next.
    Sandbox sb;
    sb.git_init(sb.work());
    sb.dir().write("work/.quillhart/config.toml", c.file);
    // Both `validate` and `show` read the project file, fail with exit 1 and print the escaped
    // form.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"config", "validate"},
                                                 std::vector<std::string>{"config", "show"}}) {
      auto r = sb.run(args);
      EXPECT_EQ(r.exit_code, 1) << args[1];
      EXPECT_NE(r.err.find(c.shown), std::string::npos) << args[1] << ": " << r.err;
      // None of these raw bytes or characters may appear anywhere in stderr, whichever part of the
      // file held them.
      for (const std::string raw : {"\x1b", "\x07", "\xc2\x9b", "\u202e", "\u2066"}) {
        EXPECT_EQ(r.err.find(raw), std::string::npos) << args[1] << ": " << r.err;
      }
    }
    auto json = sb.run({"config", "validate", "--json"});
    EXPECT_EQ(json.exit_code, 1);
    EXPECT_NE(json.out.find(c.in_json), std::string::npos) << json.out;
  }
}

// Files that sent toml++ 3.3.0 into undefined behaviour: each is one clean
// configuration problem with its line and column.
TEST(ConfigCli, FilesThatUpsetTheTomlLibraryAreCleanProblems) {
  // The location is counted from the start of the line. For example, in "max_handoffs = 1"
  // followed by a full-width character, the key and value take 16 columns, so the problem is
  // reported at 2:17. Likewise "max_handoffs = [1, " takes 19 columns, so the stray "}" is at
  // 2:20.
  struct ConfigCliCase {
    std::string text;
    std::string location;  // line:column
  };
  const std::vector<ConfigCliCase> cases = {
      {"\u00e9 = 1\n", "1:1"},
      {"a = 1 \u00e9\n", "1:7"},
      {"a = \u00e9\n", "1:5"},
      {"[jobs]\nmax_handoffs = \"\"\"\\\n\u00a7\"\"\"\n", "2:1"},  // "must be an integer"
      {"[\x01]\n", "1:2"},
      {"[ \u00e9]\n", "1:3"},
      {"[jobs]\n\u3001 = 1\n", "2:1"},
      {"[jobs]\nmax_handoffs = 1\uff01\n", "2:17"},
      {"[[\u0400]]\n", "1:3"},
      {"[jobs]\nmax_handoffs = [1, }\n", "2:20"},
  };
  Sandbox sb;
  const auto file = sb.dir() / "hostile.toml";
  // One file path is rewritten for each case and passed with --file, so only that file is
  // validated, not the user's or the project's.
  for (const ConfigCliCase& c : cases) {
    sb.dir().write("hostile.toml", c.text);
    auto r = sb.run({"config", "validate", "--file", file.string()});
    EXPECT_EQ(r.exit_code, 1) << c.text;
    EXPECT_EQ(r.out, "");
    // The problem line must open stderr, with the file path, line and column in front, and the
    // output must count exactly one problem.
    EXPECT_EQ(r.err.rfind(file.string() + ":" + c.location + ": ", 0), 0u) << c.text << "\n" << r.err;
    EXPECT_NE(r.err.find("\nquillhart: 1 config problem\n"), std::string::npos) << r.err;
    // "runtime error" is the text the undefined-behaviour sanitizer prints, so this check catches
    // undefined behaviour during parsing without the run crashing.
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace qh::test
