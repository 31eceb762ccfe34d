/*
 * Checks the text builders that turn a ServiceSpec into a launchd property list or a systemd unit,
 * and the helpers they rely on: XML escaping, systemd word quoting, quoting of environment
 * assignments, the service.env reader, the plutil lint wrapper and the server's argument list.
 * Golden tests pin whole outputs byte for byte, and small table-driven cases each pin one escaping
 * rule. Every test starts from plain_spec and changes single fields on its own copy. Only the
 * systemd-analyze test runs a real tool, and it skips itself when that tool is absent.
 */
#include "service/service_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process_group/bounded.h"
#include "service/command_runner.h"
#include "service/recording_runner.h"
#include "support/build_paths.h"
#include "support/control_bytes.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

// Calls value() with no check, so it assumes the text parses; callers pass only fixed, valid
// addresses.
SocketAddress bind_of(std::string_view text) { return parse_socket_address(text).value(); }

// Fields go in this order: executable, PATH value, bind address, start-at-login flag. The goldens
// show the executable as the first program word, "/usr/bin:/bin" as PATH and false as RunAtLoad
// false.
ServiceSpec plain_spec() {
  return ServiceSpec{"/opt/qh/bin/quillhart", "/usr/bin:/bin", bind_of("127.0.0.1:8090"), false};
}

// A text in, the text expected out.
struct TextCase {
  std::string in, out;
};

// The "<x>" case pins the order: if & were replaced after < and >, it would come out as
// "&amp;lt;x&amp;gt;". The "&lt;" case shows that input which already looks escaped is escaped
// again, not passed through.
TEST(ServiceFiles, XmlEscapeReplacesTheFiveCharactersAmpersandFirst) {
  const TextCase cases[] = {
      {"plain/path", "plain/path"},
      {"a&b", "a&amp;b"},
      {"<x>", "&lt;x&gt;"},
      {"say \"hi\" 'there'", "say &quot;hi&quot; &apos;there&apos;"},
      {"&lt;", "&amp;lt;"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_escape(c.in), c.out) << c.in;
}

TEST(ServiceFiles, LaunchdPlistGolden) {
  // launchd runs the executable with "service run --what mcp-serve --bind <addr>", while the
  // systemd unit runs "mcp serve --bind" directly. Both standard output and standard error go to
  // one log, whose path is the data home plus "/logs/mcp-serve.log".
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<!-- Written by `quillhart service install`; `quillhart service uninstall` removes it. -->\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>dev.quillhart.mcp-serve</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "    <string>/opt/qh/bin/quillhart</string>\n"
      "    <string>service</string>\n"
      "    <string>run</string>\n"
      "    <string>--what</string>\n"
      "    <string>mcp-serve</string>\n"
      "    <string>--bind</string>\n"
      "    <string>127.0.0.1:8090</string>\n"
      "  </array>\n"
      "  <key>EnvironmentVariables</key>\n"
      "  <dict>\n"
      "    <key>QUILLHART_HOME</key>\n"
      "    <string>/Users/a/.quillhart</string>\n"
      "    <key>PATH</key>\n"
      "    <string>/usr/bin:/bin</string>\n"
      "  </dict>\n"
      "  <key>RunAtLoad</key>\n"
      "  <false/>\n"
      "  <key>KeepAlive</key>\n"
      "  <dict>\n"
      "    <key>SuccessfulExit</key>\n"
      "    <false/>\n"
      "  </dict>\n"
      "  <key>ThrottleInterval</key>\n"
      "  <integer>10</integer>\n"
      "  <key>ProcessType</key>\n"
      "  <string>Background</string>\n"
      "  <key>Umask</key>\n"
      "  <integer>63</integer>\n"
      "  <key>StandardOutPath</key>\n"
      "  <string>/Users/a/.quillhart/logs/mcp-serve.log</string>\n"
      "  <key>StandardErrorPath</key>\n"
      "  <string>/Users/a/.quillhart/logs/mcp-serve.log</string>\n"
      "</dict>\n"
      "</plist>\n";
  // The second argument is the data home. It becomes the home environment entry and the prefix of
  // both log paths.
  EXPECT_EQ(render_launchd_plist(plain_spec(), "/Users/a/.quillhart"), expected);
}

// An empty path_env still writes the PATH key with an empty string; the key is not dropped.
// at_login switches RunAtLoad to true. The escaped data home appears both on its own and inside
// the log paths derived from it.
TEST(ServiceFiles, LaunchdPlistEscapesAndFollowsTheSpec) {
  ServiceSpec spec = plain_spec();
  spec.at_login = true;
  spec.path_env = "";
  spec.exe = "/Apps/Q&A <beta>/quillhart";
  const std::string text = render_launchd_plist(spec, "/Users/a/Q&A");
  EXPECT_NE(text.find("  <key>RunAtLoad</key>\n  <true/>\n"), std::string::npos);
  EXPECT_NE(text.find("    <key>PATH</key>\n    <string></string>\n"), std::string::npos);
  EXPECT_NE(text.find("    <string>/Apps/Q&amp;A &lt;beta&gt;/quillhart</string>\n"), std::string::npos);
  EXPECT_NE(text.find("    <string>/Users/a/Q&amp;A</string>\n"), std::string::npos);
  EXPECT_NE(text.find("  <key>StandardOutPath</key>\n  <string>/Users/a/Q&amp;A/logs/mcp-serve.log</string>\n"),
            std::string::npos);
  EXPECT_NE(text.find("  <key>StandardErrorPath</key>\n  <string>/Users/a/Q&amp;A/logs/mcp-serve.log</string>\n"),
            std::string::npos);
}

TEST(ServiceFiles, SystemdExecArgEscapesAndQuotes) {
  const struct {
    std::string in;
    ExecWord word;
    std::string out;
  } cases[] = {
      {"/opt/qh/quillhart", ExecWord::Program, "/opt/qh/quillhart"},
      {"/opt/my apps/quillhart", ExecWord::Program, "\"/opt/my apps/quillhart\""},
      {"/opt/100%/quillhart", ExecWord::Program, "/opt/100%%/quillhart"},
      // systemd never expands "$" in the program word: it stays single.
      {"/opt/$HOME/quillhart", ExecWord::Program, "/opt/$HOME/quillhart"},
      {"a$b", ExecWord::Argument, "a$$b"},
      {"it's", ExecWord::Argument, "\"it's\""},
      {"say \"x\"", ExecWord::Argument, "\"say \\\"x\\\"\""},
      {"back\\slash", ExecWord::Argument, "\"back\\\\slash\""},
      {"127.0.0.1:8090", ExecWord::Argument, "127.0.0.1:8090"},
  };
  for (const auto& c : cases) {
    auto got = systemd_exec_arg(c.in, c.word);
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
}

// Each bad text fails in two places. The exec error quotes the offending text, while the env error
// names only the key and never the value. The inputs cover newline, tab, DEL and a two-byte UTF-8
// sequence the case labels c1.
TEST(ServiceFiles, SystemdRefusesControlCharacters) {
  for (const std::string& bad : {std::string("/opt/a\nb"), std::string("tab\there"), std::string("del\x7f"),
                                std::string("c1\xc2\x85")}) {
    // This call passes no ExecWord, so the function must supply a default word kind.
    auto arg = systemd_exec_arg(bad);
    ASSERT_FALSE(arg.ok()) << bad;
    EXPECT_TRUE(arg.error().to_string().starts_with("cannot put \"")) << arg.error().to_string();
    EXPECT_TRUE(arg.error().to_string().ends_with("\" in a systemd unit")) << arg.error().to_string();
    auto env = systemd_env_assignment("PATH", bad);
    ASSERT_FALSE(env.ok());
    EXPECT_EQ(env.error().to_string(), "cannot put the PATH value in a systemd unit");
  }
  // The newline is shown as the two characters backslash and n, so the error message stays on one
  // line.
  EXPECT_EQ(systemd_exec_arg("/opt/a\nb").error().to_string(), "cannot put \"/opt/a\\nb\" in a systemd unit");
}

// The whole KEY=VALUE is wrapped in one pair of quotes even when no quoting is needed. Here "$"
// stays single, unlike in Argument words, while "%" is still doubled. For example, a"b\c becomes
// "PATH=a\"b\\c".
TEST(ServiceFiles, SystemdEnvAssignmentQuotesTheWholeAssignment) {
  const TextCase cases[] = {
      {"/usr/bin:/bin", "\"PATH=/usr/bin:/bin\""},
      {"", "\"PATH=\""},
      {"$HOME/bin", "\"PATH=$HOME/bin\""},
      {"50%", "\"PATH=50%%\""},
      {"a\"b\\c", "\"PATH=a\\\"b\\\\c\""},
      {"with space", "\"PATH=with space\""},
  };
  for (const auto& c : cases) EXPECT_EQ(systemd_env_assignment("PATH", c.in).value(), c.out) << c.in;
}

// The lines both unit variants end with, before their WantedBy= line.
const std::string kUnitTail =
    "Restart=on-failure\n"
    "RestartSec=5\n"
    "NoNewPrivileges=yes\n"
    "PrivateTmp=yes\n"
    "UMask=0077\n"
    "\n"
    "[Install]\n";

// With no account, the user variant has no User= line and no network-online ordering, and it ends
// with WantedBy=default.target. The leading "-" on EnvironmentFile= tells systemd to ignore a
// missing service.env.
TEST(ServiceFiles, UserUnitGolden) {
  const std::string expected =
      "# Written by `quillhart service install`; `quillhart service uninstall` removes it.\n"
      "[Unit]\n"
      "Description=Quillhart MCP server (loopback)\n"
      "Documentation=https://quillhart.dev/docs\n"
      "StartLimitIntervalSec=300\n"
      "StartLimitBurst=5\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart=/opt/qh/bin/quillhart mcp serve --bind 127.0.0.1:8090\n"
      "EnvironmentFile=-/home/a/.quillhart/service.env\n"
      "Environment=\"QUILLHART_HOME=/home/a/.quillhart\"\n"
      "Environment=\"PATH=/usr/bin:/bin\"\n" +
      kUnitTail + "WantedBy=default.target\n";
  // std::nullopt as the account selects the user unit.
  EXPECT_EQ(render_systemd_unit(plain_spec(), "/home/a/.quillhart", std::nullopt).value(), expected);
}

// Naming an account adds a comment header with administrator install steps, network-online
// After=/Wants= lines and a User= line, and the unit is wanted by multi-user.target. The bracketed
// IPv6 bind needs no quoting.
TEST(ServiceFiles, SystemUnitGolden) {
  const std::string expected =
      "# Written by `quillhart service install`; `quillhart service uninstall` removes it.\n"
      "# Review, then as an administrator:\n"
      "#   sudo install -m 0644 quillhart-mcp.service /etc/systemd/system/quillhart-mcp.service\n"
      "#   sudo systemctl daemon-reload && sudo systemctl enable --now quillhart-mcp.service\n"
      "[Unit]\n"
      "Description=Quillhart MCP server (loopback)\n"
      "Documentation=https://quillhart.dev/docs\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "StartLimitIntervalSec=300\n"
      "StartLimitBurst=5\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "User=ops\n"
      "ExecStart=/opt/qh/bin/quillhart mcp serve --bind [::1]:9000\n"
      "EnvironmentFile=-/home/ops/.quillhart/service.env\n"
      "Environment=\"QUILLHART_HOME=/home/ops/.quillhart\"\n"
      "Environment=\"PATH=\"\n" +
      kUnitTail + "WantedBy=multi-user.target\n";
  ServiceSpec spec = plain_spec();
  spec.bind = bind_of("[::1]:9000");
  spec.path_env = "";
  EXPECT_EQ(render_systemd_unit(spec, "/home/ops/.quillhart", std::string("ops")).value(), expected);
}

// The env file path is checked before the executable. spec.exe is invalid too, yet each error
// names the env file. Space, "%", "$", a double quote and a non-ASCII byte pair are all refused
// there, even though exec words can quote some of these.
TEST(ServiceFiles, UnitRefusesAnEnvFilePathSystemdCannotTakeBeforeOtherChecks) {
  ServiceSpec spec = plain_spec();
  spec.exe = "/opt/a\nb";  // would fail too, but later
  for (const std::string home : {"/home/a b/.quillhart", "/home/50%/.q", "/home/$x/.q", "/home/\"q\"/.q",
                                 "/home/\xc3\xa9/.q"}) {
    auto unit = render_systemd_unit(spec, home, std::nullopt);
    ASSERT_FALSE(unit.ok()) << home;
    EXPECT_EQ(unit.error().to_string(), "the env file path " + home +
                                            "/service.env has characters systemd cannot take in EnvironmentFile=");
  }
  // Once the home is acceptable, the executable check runs next and its error comes through.
  EXPECT_EQ(render_systemd_unit(spec, "/home/a/.q", std::nullopt).error().to_string(),
            "cannot put \"/opt/a\\nb\" in a systemd unit");
}

// systemd-analyze verify on every unit variant, with executables under
// awkward paths: the unit must load with no complaint at all.
TEST(ServiceFiles, RenderedUnitsPassSystemdAnalyzeVerify) {
  // Only this fixed path is checked for the tool.
  if (!std::filesystem::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  test::TempDir dir;
  // Each verify run gets XDG_RUNTIME_DIR set to this directory through env, and the directory's
  // mode is set to 0700.
  const std::filesystem::path runtime = dir / "runtime";
  std::filesystem::create_directory(runtime);
  ::chmod(runtime.c_str(), 0700);
  const std::string data_home = (dir / "data").string();
  // Five executable directories times two accounts gives ten units. Each unit goes in its own
  // units-N directory, so every file keeps the name quillhart-mcp.service.
  int checked = 0;  // one directory per unit
  for (const std::string sub : {"plain", "with space", "per%cent", "dollar$sign", "all $ % of it"}) {
    const std::filesystem::path exe = dir / sub / "quillhart";
    std::filesystem::create_directories(exe.parent_path());
    // A real copy of the built binary is used, so verify finds an actual executable at each
    // awkward path.
    std::filesystem::copy_file(test::quillhart_binary(), exe);
    ServiceSpec spec{exe, "/usr/local/bin:/usr/bin:/bin", bind_of("127.0.0.1:8090"), false};
    // The empty optional renders the user unit, which is verified with --user. "root" renders the
    // system unit.
    for (const std::optional<std::string>& account : {std::optional<std::string>(), std::optional<std::string>("root")}) {
      auto text = render_systemd_unit(spec, data_home, account);
      ASSERT_TRUE(text.ok()) << text.error().to_string();
      const std::filesystem::path written =
          dir.write("units-" + std::to_string(checked++) + "/quillhart-mcp.service", *text);
      std::vector<std::string> argv = {"env", "XDG_RUNTIME_DIR=" + runtime.string(), "systemd-analyze"};
      if (!account) argv.push_back("--user");
      argv.push_back("verify");
      argv.push_back(written.string());
      auto run = run_bounded_command(argv, 60);
      ASSERT_TRUE(run.ok()) << run.error().to_string();
      EXPECT_EQ(run->exit_code(), 0) << sub << (account ? " system" : " user") << ": " << run->err_text();
      // A zero exit is not enough: any text on standard error, warnings included, fails the case,
      // and the failure prints the unit text.
      EXPECT_EQ(run->err_text(), "") << sub << (account ? " system" : " user") << "\n" << *text;
    }
  }
}

TEST(ServiceFiles, ReadServiceEnv) {
  test::TempDir dir;
  const std::filesystem::path path = dir / "service.env";
  // A missing file reads as an empty list, not as an error.
  EXPECT_TRUE(read_service_env(path).value().empty());

  // The file is removed first so each case gets a freshly created file, then chmod sets exactly
  // the mode under test.
  const auto write = [&](std::string_view text, mode_t mode) {
    std::filesystem::remove(path);
    dir.write("service.env", text);
    ::chmod(path.c_str(), mode);
  };
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const struct {
    std::string text;
    Pairs pairs;
  } good[] = {
      {"", {}},
      {"# comment\n\n  A=1\n", {{"A", "1"}}},
      {"  NAME = \"two words\"  \n", {{"NAME", "two words"}}},
      {"Q=\"\n", {{"Q", "\""}}},
      {"E=\n_x9=\"\"\n", {{"E", ""}, {"_x9", ""}}},
      {"K=a=b\nK=second", {{"K", "a=b"}, {"K", "second"}}},
      {"R=\"a\\\"b\"\r\n", {{"R", "a\\\"b"}}},
  };
  for (const auto& c : good) {
    write(c.text, 0600);
    auto pairs = read_service_env(path);
    ASSERT_TRUE(pairs.ok()) << c.text << ": " << pairs.error().to_string();
    EXPECT_EQ(*pairs, c.pairs) << c.text;
  }
  const struct {
    std::string text;
    std::string error;
  } bad[] = {
      {"# one\n\nA=1\nno equals here\n", "service.env line 4 is not KEY=VALUE"},
      {"\n# x\n9LIVES=1\n", "service.env line 3 has an invalid name"},
      {"=value\n", "service.env line 1 has an invalid name"},
      {"BAD-NAME=1\n", "service.env line 1 has an invalid name"},
  };
  for (const auto& c : bad) {
    write(c.text, 0600);
    auto pairs = read_service_env(path);
    ASSERT_FALSE(pairs.ok()) << c.text;
    EXPECT_EQ(pairs.error().to_string(), c.error);
  }
  // Any bit for group or others fails with the same message, including other-execute alone as in
  // 0601. The message names the path twice.
  for (mode_t mode : {0640, 0604, 0601}) {
    write("A=1\n", mode);
    EXPECT_EQ(read_service_env(path).error().to_string(),
              path.string() + " is readable by other users; run: chmod 600 " + path.string());
  }
  std::filesystem::remove(path);
  // A directory at the path is refused before any mode check.
  std::filesystem::create_directory(path);
  EXPECT_EQ(read_service_env(path).error().to_string(), path.string() + " must be a regular file");
}

TEST(ServiceFiles, PlutilLintPassesOnZeroAndNamesThePathOtherwise) {
  test::RecordingRunner runner;
  // An unscripted call succeeds, and the runner records each call as its words joined by spaces.
  ASSERT_TRUE(plutil_lint(runner, "/x/a.plist").ok());
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"plutil -lint /x/a.plist"}));
  // The message names the file, then plutil's output with surrounding whitespace and the final
  // newline trimmed.
  runner.answer("plutil -lint /x/a.plist", 1, "  /x/a.plist: Encountered unknown tag\n");
  EXPECT_EQ(plutil_lint(runner, "/x/a.plist").error().to_string(),
            "plutil rejected /x/a.plist: /x/a.plist: Encountered unknown tag");
}

// plutil's answer keeps its lines and shows every control character as text.
TEST(ServiceFiles, PlutilLintShowsItsAnswerWithControlCharactersEscaped) {
  test::RecordingRunner runner;
  // The hostile text and its expected shown form both come from shared support constants, so every
  // test that checks this escaping agrees on it.
  runner.answer("plutil -lint /x/a.plist", 1, test::kHostileChildText);
  EXPECT_EQ(plutil_lint(runner, "/x/a.plist").error().to_string(),
            "plutil rejected /x/a.plist: " + test::kHostileChildTextShown);
}

TEST(ServiceFiles, McpServeArgs) {
  // The IPv6 bind keeps its brackets. These words are the ones that follow the executable in the
  // user unit's ExecStart line.
  EXPECT_EQ(mcp_serve_args(bind_of("[::1]:8090")), (std::vector<std::string>{"mcp", "serve", "--bind", "[::1]:8090"}));
}

}  // namespace
}  // namespace qh
