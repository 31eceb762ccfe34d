// `quillhart doctor` through the real binary: fake toolchains and login
// shells on a PATH the test builds, stand-in agents, update records and real
// git checkouts.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "process_group/proc_scan.h"
#include "support/agent_sessions.h"
#include "support/control_bytes.h"
#include "support/run_binary.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

const std::string kDoctorCliDash = "\xE2\x80\x94";

// A sandbox whose PATH holds only the test's own tools directory and whose
// login shell runs the probe's command as it is.
struct DoctorSandbox {
  DoctorSandbox() {
    fs::create_directories(tools());
    sb.env["PATH"] = tools().string();
    tool("loginsh", "exec /bin/sh -c \"$2\"\n");
    sb.env["SHELL"] = (tools() / "loginsh").string();
  }
  fs::path tools() const { return sb.dir() / "tools"; }
  // An executable shell script in the tools directory.
  fs::path tool(const std::string& name, const std::string& body) const {
    const fs::path p = sb.dir().write("tools/" + name, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  RunResult doctor(std::vector<std::string> extra = {}) const {
    RunOptions o;
    o.args = {"doctor"};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.timeout = std::chrono::seconds(90);
    auto r = sb.run(o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r;
  }
  Sandbox sb;
};

// The lines of one section: from the line `title` to the next empty line.
std::string section(const std::string& out, const std::string& title) {
  const size_t at = out.find(title + "\n");
  if (at == std::string::npos) return "";
  return out.substr(at, out.find("\n\n", at) - at + 1);
}

bool has_line(const std::string& out, const std::string& line) {
  return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

TEST(DoctorCli, NoToolchainFoundPrintsMissingWithEveryFix) {
  DoctorSandbox d;
  auto r = d.doctor();
  EXPECT_TRUE(r.out.starts_with("quillhart 0.8.0\n\n")) << r.out;
  EXPECT_EQ(section(r.out, "toolchain:"),
            "toolchain:\n"
            "  bun: missing (fix: see https://bun.sh/docs/installation)\n"
            "  rust (cargo/rustc): missing (fix: see https://rustup.rs)\n"
            "  xcode CLT: missing (fix: xcode-select --install)\n");
  EXPECT_EQ(section(r.out, "update:"), "update:\n  never checked (run `quillhart update --check`)\n");
  EXPECT_TRUE(r.out.ends_with("terminal switching: use the Quillhart desktop tab bar (legacy PTY interception is "
                              "experimental)\n"))
      << r.out;
}

TEST(DoctorCli, ToolchainVersionsFromTheirOwnProbes) {
  struct DoctorCliCase {
    std::map<std::string, std::string> tools;
    std::string bun, rust, xcode;
  };
  const std::vector<DoctorCliCase> cases = {
      {{{"bun", "echo 1.1.34\n"}, {"cargo", "echo 'cargo 1.80.0 (376290515 2024-07-16)'\n"}},
       "  bun: ok v1.1.34 (fix: see https://bun.sh/docs/installation)",
       "  rust (cargo/rustc): ok 1.80.0 (fix: see https://rustup.rs)",
       "  xcode CLT: missing (fix: xcode-select --install)"},
      {{{"cargo", "echo 'cargo 1.80.0'\n"}, {"rustc", "echo 'rustc 1.80.1 (3f5fd8dd4 2024-08-06)' >&2\n"},
        {"xcode-select", "[ \"$1\" = -p ] && echo '  /Library/Developer/CommandLineTools  '\n"}},
       "  bun: missing (fix: see https://bun.sh/docs/installation)",
       "  rust (cargo/rustc): ok 1.80.0 / 1.80.1 (fix: see https://rustup.rs)",
       "  xcode CLT: ok /Library/Developer/CommandLineTools (fix: xcode-select --install)"},
      // A version printed by a probe that fails does not count.
      {{{"bun", "echo 1.1.34; exit 1\n"}, {"rustc", "echo 'rustc 1.79.0'\n"}, {"xcode-select", "exit 2\n"}},
       "  bun: missing (fix: see https://bun.sh/docs/installation)",
       "  rust (cargo/rustc): ok 1.79.0 (fix: see https://rustup.rs)",
       "  xcode CLT: missing (fix: xcode-select --install)"},
  };
  for (const auto& c : cases) {
    DoctorSandbox d;
    for (const auto& [name, body] : c.tools) d.tool(name, body);
    auto r = d.doctor();
    EXPECT_EQ(section(r.out, "toolchain:"), "toolchain:\n" + c.bun + "\n" + c.rust + "\n" + c.xcode + "\n");
  }
}

TEST(DoctorCli, LoginShellPathAgainstTheCurrentOne) {
  {
    // Start-up noise before the markers; an entry the current PATH lacks, twice.
    DoctorSandbox d;
    d.tool("loginsh",
           "echo 'Welcome __QH_PATH_END__'\nPATH=\"/opt/missing:$PATH:/opt/missing\"\nexport PATH\n"
           "exec /bin/sh -c \"$2\"\n");
    auto r = d.doctor();
    const std::string current = d.tools().string();
    EXPECT_EQ(section(r.out, "path:"),
              "path:\n  current: " + current + "\n  login shell: /opt/missing:" + current + ":/opt/missing\n" +
                  "  WARNING " + kDoctorCliDash + " missing from current PATH: /opt/missing, /opt/missing\n" +
                  "  (GUI apps never source .zprofile " + kDoctorCliDash + " launch from a login shell or fix PATH)\n");
  }
  {
    DoctorSandbox d;
    auto r = d.doctor();
    EXPECT_TRUE(has_line(r.out, "  nothing missing from the current PATH")) << r.out;
  }
  {
    DoctorSandbox d;
    d.tool("loginsh", "echo 'no markers here'\n");
    auto r = d.doctor();
    EXPECT_TRUE(has_line(r.out, "  login shell: unavailable (timed out or shell not detected)")) << r.out;
  }
}

TEST(DoctorCli, AHangingLoginShellIsUnavailableWithinItsLimitAndLeavesNoProcess) {
  DoctorSandbox d;
  const fs::path pid_file = d.sb.dir() / "sleeper.pid";
  d.tool("loginsh", "/bin/sleep 600 &\necho $! > '" + pid_file.string() + "'\nwait\n");
  const auto start = std::chrono::steady_clock::now();
  auto r = d.doctor();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(has_line(r.out, "  login shell: unavailable (timed out or shell not detected)")) << r.out;
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::seconds(40));
  std::ifstream in(pid_file);
  pid_t sleeper = 0;
  ASSERT_TRUE(in >> sleeper);
  // A killed child of a reaper that has not collected it yet is gone too.
  const bool gone = eventually_gone(sleeper);
  EXPECT_TRUE(gone);
  if (!gone) ::kill(sleeper, SIGKILL);
}

TEST(DoctorCli, UpdateRecordByContentAndAge) {
  const int64_t now_ms = clock_now_ms();
  auto at = [&](int64_t seconds_ago) { return rfc3339_utc_from_ms(now_ms - seconds_ago * 1000); };
  const nlohmann::json base = {{"schema_version", 1},   {"checked_at", at(90)},     {"current", "0.8.0"},
                               {"latest", "0.9.0"},     {"channel", "stable"},      {"update_available", true},
                               {"source", "https://quillhart.dev"}};
  struct DoctorCliCase {
    std::function<void(nlohmann::json&)> change;
    std::string text;
  };
  const std::vector<DoctorCliCase> cases = {
      {[](nlohmann::json& j) { j.erase("source"); }, "never checked (run `quillhart update --check`)"},
      {[](nlohmann::json& j) { j["current"] = "0.7.0"; },
       "last check (1 min ago) was made by quillhart 0.7.0; run `quillhart update --check` again"},
      {[&](nlohmann::json& j) { j["checked_at"] = at(47 * 3600 + 30); },
       "quillhart 0.9.0 is available (checked 47 h ago); run `quillhart update`"},
      {[&](nlohmann::json& j) {
         j["checked_at"] = at(48 * 3600 + 30);
         j["update_available"] = false;
       },
       "up to date with the stable channel (checked 2 days ago)"},
      {[&](nlohmann::json& j) { j["checked_at"] = at(-3600); },
       "quillhart 0.9.0 is available (checked just now); run `quillhart update`"},
      {[](nlohmann::json& j) { j["checked_at"] = "last tuesday"; },
       "quillhart 0.9.0 is available (checked at an unknown time); run `quillhart update`"},
  };
  for (const auto& c : cases) {
    DoctorSandbox d;
    nlohmann::json record = base;
    c.change(record);
    d.sb.dir().write("qh-home/update-status.json", record.dump(2) + "\n");
    auto r = d.doctor();
    EXPECT_EQ(section(r.out, "update:"), "update:\n  " + c.text + "\n") << record.dump();
  }
}

TEST(DoctorCli, AgentsSectionAndNextStepsListInstalledAgentsFirst) {
  DoctorSandbox d;
  install_standin_program(d.sb, "claude", {{"STANDIN_VERSION_OUTPUT", "2.1.0 (Claude Code)"}});
  d.sb.env["CLAUDE_CONFIG_DIR"] = (d.sb.dir() / "claude").string();
  install_standin_program(d.sb, "codex", {{"STANDIN_VERSION_OUTPUT", "codex-cli 0.162.1"}, {"STANDIN_MODE", "signed-out"}});
  d.sb.env["CODEX_HOME"] = (d.sb.dir() / "codex").string();
  install_standin_program(d.sb, "agy", {});
  install_standin_program(d.sb, "kimi", {{"STANDIN_VERSION_OUTPUT", "kimi, build without a version"}});
  write_claude_session(d.sb, "0b6c8a2e-4b9d-4c1e-9f3a-2d7e5c6b8a91", {"claude-sonnet-4-5", 10, 1, 0});
  auto r = d.doctor();
  const fs::path agents = d.sb.dir() / "agents";

  EXPECT_TRUE(has_line(r.out, "claude: " + (agents / "claude").string() + " (env) v2.1.0")) << r.out;
  EXPECT_TRUE(has_line(r.out, "  config: " + (d.sb.dir() / "claude").string())) << r.out;
  EXPECT_TRUE(has_line(r.out, "  auth: ok " + kDoctorCliDash + " oauth_token (max)")) << r.out;
  EXPECT_TRUE(has_line(r.out, "  override: `QUILLHART_CLAUDE_BIN`")) << r.out;
  EXPECT_TRUE(has_line(r.out, "  workspace session: 0b6c8a2e-4b9d-4c1e-9f3a-2d7e5c6b8a91 (0m ago)")) << r.out;

  EXPECT_TRUE(has_line(r.out, "  auth: not ready " + kDoctorCliDash + " not logged in\n  login: `codex login`")) << r.out;
  EXPECT_TRUE(has_line(r.out, "  auth: not ready " + kDoctorCliDash + " never logged in\n  login: sign in inside the agent"))
      << r.out;
  EXPECT_TRUE(has_line(r.out, "kimi: " + (agents / "kimi").string() + " (env) unknown")) << r.out;
  EXPECT_TRUE(has_line(r.out, "  version: WARNING " + kDoctorCliDash +
                                  " version unknown " + kDoctorCliDash + " flags may have drifted; run `bash scripts/agent-smoke.sh`"))
      << r.out;
  EXPECT_TRUE(has_line(r.out, "opencode: not found " + kDoctorCliDash + " install with `npm install -g opencode-ai`")) << r.out;
  EXPECT_TRUE(has_line(r.out, "pi: not found " + kDoctorCliDash + " see https://github.com/badlogic/pi-mono")) << r.out;

  // Next steps: the installed agents' hints before those of missing ones,
  // although opencode comes before agy in agent order.
  const std::string steps = section(r.out, "next steps:");
  const size_t codex = steps.find("\n  - codex: ");
  const size_t agy = steps.find("\n  - agy: ");
  const size_t opencode = steps.find("\n  - opencode: ");
  ASSERT_NE(codex, std::string::npos) << steps;
  ASSERT_NE(agy, std::string::npos) << steps;
  ASSERT_NE(opencode, std::string::npos) << steps;
  EXPECT_LT(codex, agy);
  EXPECT_LT(agy, opencode);
  EXPECT_EQ(steps.find("\n  - claude: "), std::string::npos) << steps;
}

TEST(DoctorCli, GitignoreLineInsideAndOutsideACheckout) {
  DoctorSandbox d;
  auto outside = d.doctor();
  EXPECT_TRUE(has_line(outside.out, "workspace: " + d.sb.work().string() + "\nworkspace: WARNING " + kDoctorCliDash +
                                        " add .quillhart/ to this repository's .gitignore"))
      << outside.out;

  d.sb.git_init(d.sb.work());
  d.sb.dir().write("work/.gitignore", ".quillhart/\n");
  auto inside = d.doctor();
  EXPECT_TRUE(has_line(inside.out, "workspace: .quillhart/ is gitignored")) << inside.out;
}

// A git that fails the ignore check with escape sequences and other controls
// on its standard error: the debug record naming that failure reaches the
// terminal and the log file as one line in both formats, its words readable
// and every control character escaped, a C1 one included.
TEST(DoctorCli, DebugRecordOfAFailingGitEscapesItsControlCharacters) {
  // ESC [31m, an OSC title ending in BEL, CR, NUL, backspace, a lone 0x9b byte
  // and CSI as UTF-8 (c2 9b).
  const std::string git =
      "case \" $* \" in\n"
      "  *' check-ignore '*)\n"
      "    printf 'fatal: \\033[31mred\\033[0m \\033]0;owned\\007 one\\rtwo\\000three\\bfour \\233five "
      "\\302\\233six\\n' >&2\n"
      "    exit 1 ;;\n"
      "esac\n"
      "exec /usr/bin/git \"$@\"\n";
  const std::string shown =
      "fatal: \\u{1b}[31mred\\u{1b}[0m \\u{1b}]0;owned\\u{7} one\\u{d}two\\u{0}three\\u{8}four \xEF\xBF\xBD"
      "five \\u{9b}six";
  for (const std::string format : {"text", "json"}) {
    SCOPED_TRACE(format);
    DoctorSandbox d;
    d.tool("git", git);
    d.sb.env["QUILLHART_LOG"] = "debug";
    d.sb.env["QUILLHART_LOG_FORMAT"] = format;
    d.sb.env["QUILLHART_LOG_FILE"] = "1";
    const auto r = d.doctor();
    const std::string message =
        "diagnostics: git check-ignore in " + d.sb.work().string() + " exited with 1: " + shown;
    const std::vector<std::pair<std::string, std::string>> places = {
        {"standard error", r.err}, {"log file", read_all(d.sb.data_home() / "logs" / "quillhart.log")}};
    for (const auto& [place, written] : places) {
      SCOPED_TRACE(place);
      ASSERT_TRUE(written.ends_with("\n")) << written;
      // Nothing written there carries a control byte, a C1 control or a byte
      // that is not UTF-8; line feeds end records and nothing else.
      EXPECT_EQ(stray_control_bytes(written), "") << written;
      std::vector<std::string> records;
      for (size_t start = 0; start < written.size();) {
        const size_t end = written.find('\n', start);
        const std::string line = written.substr(start, end - start);
        start = end + 1;
        if (format == "json") {
          const auto j = nlohmann::json::parse(line, nullptr, false);
          ASSERT_TRUE(j.is_object()) << line;
          if (j["message"].get<std::string>().starts_with("diagnostics: git check-ignore")) {
            EXPECT_EQ(j["level"], "debug");
            records.push_back(j["message"]);
          }
        } else if (const size_t at = line.find(" DEBUG diagnostics: git check-ignore"); at != std::string::npos) {
          records.push_back(line.substr(at + 7));
        }
      }
      EXPECT_EQ(records, std::vector<std::string>{message}) << written;
    }
  }
}


std::string line_with(const std::string& text, const std::string& start) {
  const size_t at = ("\n" + text).find("\n" + start);
  if (at == std::string::npos) return "";
  return text.substr(at, text.find('\n', at) - at);
}

TEST(DoctorReportCli, WithoutShellTheLoginProbeTriesZsh) {
  DoctorSandbox d;
  d.sb.env.erase("SHELL");
  auto plain = d.doctor();
  auto report = d.doctor({"--report"});
  EXPECT_EQ(line_with(report.out, "| Shell "), "| Shell | /bin/zsh |") << report.out;
  if (!fs::exists("/bin/zsh")) {
    EXPECT_TRUE(has_line(plain.out, "  login shell: unavailable (timed out or shell not detected)")) << plain.out;
    EXPECT_EQ(line_with(report.out, "- Login shell: "), "- Login shell: unavailable (timed out or shell not detected)");
  }
}

TEST(DoctorReportCli, SectionsCellsAndRedaction) {
  DoctorSandbox d;
  install_standin_program(
      d.sb, "claude",
      {{"STANDIN_VERSION_OUTPUT", "2.1.0 (Claude Code)"},
       {"STANDIN_AUTH_OUTPUT",
        R"({"loggedIn": true, "authMethod": "ghp_abcdefghijklmnopqrstuvwxyz0123", "subscriptionType": "max"})"}});
  install_standin_program(d.sb, "agy", {});
  d.sb.env["PATH"] = d.tools().string() + ":/opt/ghp_aaaaaaaaaaaaaaaaaaaaaaaa/bin";
  d.tool("loginsh", "PATH=\"/opt/missing:$PATH:/opt/missing\"\nexport PATH\nexec /bin/sh -c \"$2\"\n");
  auto r = d.doctor({"--report"});
  const std::string& md = r.out;

  EXPECT_TRUE(md.starts_with("# Quillhart Troubleshooting Report\n\n## Environment\n\n| Field | Value |\n"
                             "| --- | --- |\n| Quillhart version | 0.8.0 |\n| OS | linux ("))
      << md;
  size_t last = 0;
  for (const char* heading : {"\n\n## Toolchain\n\n", "\n\n## Agents\n\n", "\n\n## Workspace\n\n", "\n\n## PATH\n\n",
                              "\n\n## Onboarding\n\n"}) {
    const size_t at = md.find(heading);
    ASSERT_NE(at, std::string::npos) << heading << md;
    EXPECT_GT(at, last) << heading;
    last = at;
  }
  EXPECT_TRUE(md.ends_with("\n")) << md;
  EXPECT_EQ(line_with(md, "| Shell "), "| Shell | " + (d.tools() / "loginsh").string() + " |");
  EXPECT_EQ(line_with(md, "| bun "), "| bun | missing | " + kDoctorCliDash + " | `see https://bun.sh/docs/installation` |");
  EXPECT_EQ(line_with(md, "| claude "), "| claude | installed | 2.1.0 | ok | " + (d.sb.dir() / "agents/claude").string() +
                                            " (env) v2.1.0 " + kDoctorCliDash + " [REDACTED] (max) | none |");
  EXPECT_EQ(line_with(md, "| agy "), "| agy | installed | 1.2.3 | not ready | " + (d.sb.dir() / "agents/agy").string() +
                                         " (env) v1.2.3 " + kDoctorCliDash + " never logged in | none |");
  EXPECT_EQ(line_with(md, "| opencode "),
            "| opencode | not installed | " + kDoctorCliDash + " | unknown | not installed | none |");
  EXPECT_EQ(line_with(md, "- Current: "), "- Current: `" + d.tools().string() + ":/opt/[REDACTED]/bin`");
  EXPECT_EQ(line_with(md, "- Missing from current PATH: "), "- Missing from current PATH: /opt/missing");
  EXPECT_EQ(md.find("ghp_"), std::string::npos) << md;

  // Onboarding follows agent order: codex (missing) before agy (installed),
  // where doctor's own next steps put agy first.
  const size_t onboarding = md.find("## Onboarding");
  EXPECT_LT(md.find("\n- codex: ", onboarding), md.find("\n- agy: ", onboarding)) << md;
  auto plain = d.doctor();
  const std::string steps = section(plain.out, "next steps:");
  EXPECT_LT(steps.find("\n  - agy: "), steps.find("\n  - codex: ")) << steps;
}

TEST(DoctorReportCli, HomeDirectoryBecomesTildeOnlyAsAWholePathPrefix) {
  struct DoctorCliCase {
    std::optional<std::string> home;  // relative to the sandbox; nothing: unset
    std::string cwd;                  // relative to the sandbox
    std::string path_line;            // "{}" stands for the sandbox
  };
  const std::vector<DoctorCliCase> cases = {
      {"home", "home/proj", "- Path: ~/proj"},
      {"home/", "home/proj", "- Path: ~/proj"},
      {"hom", "home/proj", "- Path: {}/home/proj"},
      {std::nullopt, "work", "- Path: {}/work"},
      {"", "work", "- Path: {}/work"},
  };
  for (const auto& c : cases) {
    DoctorSandbox d;
    const std::string root = d.sb.dir().path().string();
    fs::create_directories(d.sb.dir() / c.cwd);
    RunOptions o;
    o.args = {"doctor", "--report"};
    o.cwd = d.sb.dir() / c.cwd;
    if (!c.home) {
      o.unset_env = {"HOME"};
    } else {
      o.env["HOME"] = c.home->empty() ? std::string() : root + "/" + *c.home;
    }
    auto r = d.sb.run(o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string expected = c.path_line;
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, root);
    EXPECT_EQ(line_with(r.out, "- Path: "), expected) << c.home.value_or("(unset)");
    if (c.path_line.find('~') == std::string::npos) {
      EXPECT_EQ(r.out.find('~'), std::string::npos) << r.out;
    }
  }
}

TEST(DoctorReportCli, BranchAndIgnoreLinesOfTheWorkspace) {
  DoctorSandbox d;
  auto outside = d.doctor({"--report"});
  EXPECT_EQ(line_with(outside.out, "- Git branch: "), "- Git branch: " + kDoctorCliDash);
  EXPECT_EQ(line_with(outside.out, "- `.quillhart/` gitignored: "),
            "- `.quillhart/` gitignored: NO " + kDoctorCliDash + " add it to .gitignore");

  d.sb.git_init(d.sb.work());
  auto on_main = d.doctor({"--report"});
  EXPECT_EQ(line_with(on_main.out, "- Git branch: "), "- Git branch: main");

  d.sb.dir().write("work/.gitignore", ".quillhart/\n");
  RunOptions detach;
  detach.program = "/usr/bin/git";
  detach.args = {"checkout", "-q", "--detach"};
  detach.env = d.sb.env;
  detach.cwd = d.sb.work();
  ASSERT_EQ(run_process(detach).exit_code, 0);
  auto detached = d.doctor({"--report"});
  EXPECT_EQ(line_with(detached.out, "- Git branch: "), "- Git branch: HEAD");
  EXPECT_EQ(line_with(detached.out, "- `.quillhart/` gitignored: "), "- `.quillhart/` gitignored: yes");
}

}  // namespace
}  // namespace qh::test
