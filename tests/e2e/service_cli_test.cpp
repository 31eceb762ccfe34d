// `quillhart service` through the real binary, with stand-ins for systemctl
// and journalctl first on PATH: they record every call and answer from the
// scenario files a test writes, and their `start` runs a small /healthz
// responder on the recorded port.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/loopback_http.h"
#include "support/run_binary.h"

namespace qh::test {
namespace {

using Lines = std::vector<std::string>;

// The exact status query that `start` and `status` make; calls() returns each recorded call as one
// line, so the expectations compare against this whole string.
const std::string kShowStatus =
    "systemctl --user show quillhart-mcp.service --property=ActiveState,SubState,MainPID,NRestarts,Result";
// The load query that `stop` and `uninstall` make before anything else, as
// StartRunsTheServiceAndWaitsForHealth and UninstallKeepsSettingsAndLogs show.
const std::string kShowLoad = "systemctl --user show quillhart-mcp.service --property=LoadState";
// Quoted both in install's closing advice and in start's refusal when no key can authenticate.
const std::string kKeyCommand = "quillhart admin key create --tenant local --kind operator --scope read,execute";

class ServiceCli : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path bin = sb.dir() / "standin-bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(standin_dir());
    for (const char* name : {"systemctl", "journalctl"}) {
      std::filesystem::create_symlink(service_manager_standin(), bin / name);
    }
    // Prepended rather than replaced, so the rest of PATH still finds the ordinary tools while
    // these two names resolve here first.
    sb.env["PATH"] = bin.string() + ":" + sb.env["PATH"];
    sb.env["SERVICE_STANDIN_DIR"] = standin_dir().string();
  }

  // A test that starts the service leaves its /healthz responder running; killing it here keeps it
  // from outliving the sandbox.
  void TearDown() override {
    std::ifstream in(standin_dir() / "responder.pid");
    long pid = 0;
    // The `pid > 0` check matters: kill(2) with 0 signals the whole process group and with -1
    // every process the user may signal, so a missing file or an unparsable or zero pid sends
    // nothing.
    if (in >> pid && pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }

  std::filesystem::path standin_dir() const { return sb.dir() / "standin"; }
  // Where install writes the unit when XDG_CONFIG_HOME is unset or unusable;
  // UnitGoesUnderXdgConfigHomeWhenItIsAbsolute covers the other places.
  std::filesystem::path unit_path() const { return sb.home() / ".config/systemd/user/quillhart-mcp.service"; }
  std::filesystem::path record_path() const { return sb.data_home() / "service/mcp-serve.json"; }
  std::filesystem::path env_path() const { return sb.data_home() / "service.env"; }

  // What the stand-ins were asked, one line per call; cleared after reading.
  Lines calls() {
    Lines out;
    std::ifstream in(standin_dir() / "calls");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    std::filesystem::remove(standin_dir() / "calls");
    return out;
  }

  void scenario(const std::string& name, const std::string& content) {
    std::ofstream(standin_dir() / name, std::ios::binary) << content;
  }

  // The folder of env_path() must already exist or nothing is written; tests that don't install
  // first create the data home themselves.
  void set_env_file(const std::string& content) {
    // The temporary stream is destroyed at the end of this statement, so the file is closed before
    // chmod runs.
    std::ofstream(env_path(), std::ios::binary | std::ios::trunc) << content;
    ::chmod(env_path().c_str(), 0600);
  }

  std::string bind() const { return "127.0.0.1:" + std::to_string(port_); }

  // Installs on a free port and forgets the calls install made.
  void install(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"service", "install", "--bind", bind()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = sb.run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    calls();
  }

  Sandbox sb;
  // Chosen once per fixture; StartRefusesAPortAnotherProgramHolds overwrites it before installing
  // so the unit names a port that is already taken.
  uint16_t port_ = closed_loopback_port();
};

TEST_F(ServiceCli, InstallWritesUnitRecordAndPrivateEnvFile) {
  auto r = sb.run({"service", "install", "--bind", bind()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Installed systemd service " + unit_path().string() + " for http://" + bind() +
                       "/mcp (loopback only).\n"
                       "Optional settings: " + env_path().string() + " (private, mode 0600).\n"
                       "No API key exists yet; create one before starting:\n  " + kKeyCommand + "\n"
                       "Start it: quillhart service start\n");
  // Without --at-login install asks systemd only to reload, never to enable.
  EXPECT_EQ(calls(), (Lines{"systemctl --user daemon-reload"}));
  EXPECT_EQ(file_mode(env_path()), 0600u);
  EXPECT_EQ(read_all(env_path()),
            "# Settings for the Quillhart background service: KEY=VALUE lines.\n"
            "# Keep this file private (chmod 600). API keys belong in `quillhart admin key`, not here.\n");
  // The unit is private like every other file install writes.
  EXPECT_EQ(file_mode(unit_path()), 0600u);
  const std::string unit = read_all(unit_path());
  EXPECT_NE(unit.find("\nExecStart="), std::string::npos);
  EXPECT_NE(unit.find(" mcp serve --bind " + bind() + "\n"), std::string::npos);
  // The leading `-` is systemd's marker for an environment file that may be missing, which agrees
  // with status treating a missing env file as private.
  EXPECT_NE(unit.find("\nEnvironmentFile=-" + env_path().string() + "\n"), std::string::npos);
  EXPECT_NE(unit.find("\nWantedBy=default.target\n"), std::string::npos);
  // The record is what later commands read to find the unit and bind; at_login is false because no
  // --at-login was given.
  const auto record = nlohmann::json::parse(read_all(record_path()));
  EXPECT_EQ(record["manager"], "systemd");
  EXPECT_EQ(record["unit"], unit_path().string());
  EXPECT_EQ(record["bind"], bind());
  EXPECT_EQ(record["at_login"], false);
  EXPECT_EQ(file_mode(record_path()), 0600u);
  // The data home and both folders install created are private to the owner.
  for (const auto& dir : {sb.data_home(), sb.data_home() / "logs", sb.data_home() / "service"}) {
    EXPECT_EQ(file_mode(dir), 0700u) << dir;
  }
}

TEST_F(ServiceCli, InstallAtLoginEnablesTheUnit) {
  auto r = sb.run({"service", "install", "--bind", bind(), "--at-login"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("Start it: quillhart service start (it also starts at login)\n")) << r.out;
  // The enable comes after the reload, in that order.
  EXPECT_EQ(calls(), (Lines{"systemctl --user daemon-reload", "systemctl --user enable quillhart-mcp.service"}));
  EXPECT_EQ(nlohmann::json::parse(read_all(record_path()))["at_login"], true);
}

// An absolute value is used as given, `~/` is taken under the home folder, and a relative or empty
// value falls back to ~/.config; each case uninstalls so the next install isn't refused as already
// installed.
TEST_F(ServiceCli, UnitGoesUnderXdgConfigHomeWhenItIsAbsolute) {
  const struct {
    std::string value;
    std::filesystem::path unit;
  } cases[] = {
      {(sb.dir() / "cfg").string(), sb.dir() / "cfg/systemd/user/quillhart-mcp.service"},
      {"~/tilde-cfg", sb.home() / "tilde-cfg/systemd/user/quillhart-mcp.service"},
      {"relative/cfg", sb.home() / ".config/systemd/user/quillhart-mcp.service"},
      {"", sb.home() / ".config/systemd/user/quillhart-mcp.service"},
  };
  for (const auto& c : cases) {
    sb.env["XDG_CONFIG_HOME"] = c.value;
    auto r = sb.run({"service", "install", "--bind", bind()});
    ASSERT_EQ(r.exit_code, 0) << c.value << ": " << r.err;
    EXPECT_TRUE(std::filesystem::exists(c.unit)) << c.value;
    EXPECT_EQ(file_mode(c.unit), 0600u) << c.value;
    EXPECT_EQ(nlohmann::json::parse(read_all(record_path()))["unit"], c.unit.string());
    ASSERT_EQ(sb.run({"service", "uninstall"}).exit_code, 0);
    EXPECT_FALSE(std::filesystem::exists(c.unit)) << c.value;
  }
}

// Both the wildcard address and an IPv4-mapped loopback in IPv6 brackets count as not loopback,
// and port 0 is refused; none of these writes a file or calls systemd.
TEST_F(ServiceCli, InstallRefusals) {
  const struct {
    std::string bind;
    std::string err;
  } cases[] = {
      {"0.0.0.0:8090", "quillhart: the service listens on loopback only, not 0.0.0.0:8090; reach it through an SSH "
                       "tunnel or a TLS proxy you run (docs/production/daemon.md)\n"},
      {"[::ffff:127.0.0.1]:8090", "quillhart: the service listens on loopback only, not [::ffff:127.0.0.1]:8090; "
                                  "reach it through an SSH tunnel or a TLS proxy you run "
                                  "(docs/production/daemon.md)\n"},
      {"127.0.0.1:0", "quillhart: choose a fixed port, for example --bind 127.0.0.1:8090\n"},
  };
  for (const auto& c : cases) {
    auto r = sb.run({"service", "install", "--bind", c.bind});
    EXPECT_EQ(r.exit_code, 1) << c.bind;
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(std::filesystem::exists(record_path()));
    EXPECT_FALSE(std::filesystem::exists(unit_path()));
  }
  EXPECT_TRUE(calls().empty());

  install();
  // The second install names the first unit before even looking at the bind.
  auto again = sb.run({"service", "install", "--bind", "0.0.0.0:1"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "quillhart: a service is already installed (" + unit_path().string() +
                           "); run `quillhart service uninstall` first to change it\n");
  EXPECT_TRUE(calls().empty());
}

TEST_F(ServiceCli, InstallKeepsAnExistingEnvFileByteForByte) {
  std::filesystem::create_directories(sb.data_home());
  // The CRLF ending and the comment must survive install unchanged.
  const std::string settings = "QUILLHART_MCP_TOKEN=abc\r\n# mine\n";
  set_env_file(settings);
  install();
  EXPECT_EQ(read_all(env_path()), settings);
}

TEST_F(ServiceCli, ARefusedReloadLeavesNeitherUnitNorRecord) {
  // With exit 1 and this stderr from the reload, the message quotes the stderr in parentheses with
  // its trailing newline dropped.
  scenario("systemctl.daemon-reload.exit", "1");
  scenario("systemctl.daemon-reload.err", "Failed to connect to bus: No medium found\n");
  auto r = sb.run({"service", "install", "--bind", bind()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "quillhart: the service was not installed: systemctl --user cannot reach your user session (Failed to "
            "connect to bus: No medium found). Log in with a desktop or SSH session that has one, or print a "
            "system unit with `quillhart service install --system-print`\n");
  EXPECT_FALSE(std::filesystem::exists(unit_path()));
  EXPECT_FALSE(std::filesystem::exists(record_path()));

  // Removing only the exit file lets the reload pass, so the failure now comes from enable, after
  // the reload: the unit and record written for it are still taken away.
  std::filesystem::remove(standin_dir() / "systemctl.daemon-reload.exit");
  scenario("systemctl.enable.exit", "1");
  scenario("systemctl.enable.err", "Unit file is masked.\n");
  auto at_login = sb.run({"service", "install", "--bind", bind(), "--at-login"});
  EXPECT_EQ(at_login.err, "quillhart: the service was not installed: systemctl --user enable quillhart-mcp.service "
                          "failed: Unit file is masked.\n");
  EXPECT_FALSE(std::filesystem::exists(unit_path()));
  EXPECT_FALSE(std::filesystem::exists(record_path()));
}

TEST_F(ServiceCli, CommandsNeedAnInstalledService) {
  // `status` and `logs` are left out because they work without an install (StatusTextAndJson,
  // LogsAskTheJournal).
  for (const char* sub : {"start", "stop", "restart", "uninstall"}) {
    auto r = sb.run({"service", sub});
    EXPECT_EQ(r.exit_code, 1) << sub;
    EXPECT_EQ(r.err, "quillhart: no Quillhart service is installed; run `quillhart service install`\n") << sub;
  }
  EXPECT_TRUE(calls().empty());
}

// The rows show the rules: an empty or blank value is no key, the later of two assignments wins
// (abc then empty gives no key), white space inside a value is refused even in quotes, and a line
// without `=` is reported with its number.
TEST_F(ServiceCli, StartNeedsAKeyOrAUsableLegacyToken) {
  install();
  const std::string no_key = "quillhart: no API key can authenticate to the server yet. Create one, then start again:\n  " +
                             kKeyCommand + "\n";
  const struct {
    std::string settings;
    std::string err;
  } refused[] = {
      {"", no_key},
      {"QUILLHART_MCP_TOKEN=\n", no_key},
      {"QUILLHART_MCP_TOKEN=   \n", no_key},
      {"QUILLHART_MCP_TOKEN=abc\nQUILLHART_MCP_TOKEN=\n", no_key},
      {"QUILLHART_MCP_TOKEN=two words\n", "quillhart: QUILLHART_MCP_TOKEN must not contain white space\n"},
      {"QUILLHART_MCP_TOKEN=\"tab\there\"\n", "quillhart: QUILLHART_MCP_TOKEN must not contain white space\n"},
      {"not a setting\n", "quillhart: service.env line 1 is not KEY=VALUE\n"},
  };
  for (const auto& c : refused) {
    set_env_file(c.settings);
    auto r = sb.run({"service", "start"});
    EXPECT_EQ(r.exit_code, 1) << c.settings;
    EXPECT_EQ(r.err, c.err) << c.settings;
    // systemd is never asked.
    EXPECT_EQ(calls(), Lines{}) << c.settings;
  }
  // The key check reads no store, so it never creates the auth folder.
  EXPECT_FALSE(std::filesystem::exists(sb.data_home() / "auth")) << "the key check opens no store";
}

TEST_F(ServiceCli, StartRunsTheServiceAndWaitsForHealth) {
  install();
  // The spaces around abc are trimmed, so this value is accepted where `two words` is refused.
  set_env_file("QUILLHART_MCP_TOKEN=  abc  \n");
  auto r = sb.run({"service", "start"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Running: http://" + bind() + "/mcp answers /healthz.\n");
  EXPECT_EQ(calls(), (Lines{kShowStatus, "systemctl --user start quillhart-mcp.service"}));
  EXPECT_FALSE(std::filesystem::exists(sb.data_home() / "auth"));

  // Running already: no port probe, and the start is asked again.
  auto again = sb.run({"service", "start"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, r.out);
  EXPECT_EQ(calls(), (Lines{kShowStatus, "systemctl --user start quillhart-mcp.service"}));

  // Restart skips the status query and asks for a restart directly.
  auto restart = sb.run({"service", "restart"});
  ASSERT_EQ(restart.exit_code, 0) << restart.err;
  EXPECT_EQ(restart.out, "Restarted: http://" + bind() + "/mcp answers /healthz.\n");
  EXPECT_EQ(calls(), (Lines{"systemctl --user restart quillhart-mcp.service"}));

  auto stop = sb.run({"service", "stop"});
  ASSERT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out, "Stopped.\n");
  // After stop the responder's pid file is gone, so TearDown finds nothing to kill.
  EXPECT_EQ(calls(), (Lines{kShowLoad, "systemctl --user stop quillhart-mcp.service"}));
  EXPECT_FALSE(std::filesystem::exists(standin_dir() / "responder.pid"));
}

TEST_F(ServiceCli, StartRefusesAPortAnotherProgramHolds) {
  // Holds the port for the whole test; install points the unit at it, so start finds it busy after
  // only the status query and never asks systemd to start.
  LoopbackHttpServer other(200);
  port_ = other.port();
  install();
  set_env_file("QUILLHART_MCP_TOKEN=abc\n");
  auto r = sb.run({"service", "start"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "quillhart: " + bind() +
                       " is already in use by another process; stop it, or reinstall with --bind 127.0.0.1:PORT\n");
  EXPECT_EQ(calls(), (Lines{kShowStatus}));
}

TEST_F(ServiceCli, StatusTextAndJson) {
  auto none = sb.run({"service", "status"});
  EXPECT_EQ(none.out, "No Quillhart service is installed (quillhart service install).\n");
  auto none_json = sb.run({"service", "status", "--json"});
  // With nothing installed the JSON has one key and systemd is not asked.
  EXPECT_EQ(none_json.out, "{\n  \"installed\": false\n}\n");
  EXPECT_TRUE(calls().empty());

  install();
  const std::string log = (sb.data_home() / "logs/mcp-serve.log").string();
  auto stopped = sb.run({"service", "status"});
  ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "service: " + unit_path().string() + " (systemd)\n"
                         "serves:  http://" + bind() + "/mcp (mcp-serve)\n"
                         "state:   inactive/dead (result success, restarts 0)\n"
                         "health:  not answering /healthz\n"
                         "login:   starts only with quillhart service start\n"
                         "env:     " + env_path().string() + "\n"
                         "logs:    " + log + "\n");
  EXPECT_EQ(calls(), (Lines{kShowStatus}));

  auto json_stopped = sb.run({"service", "status", "--json"});
  const auto j = nlohmann::json::parse(json_stopped.out);
  // items() of nlohmann::json walks keys in sorted order, so this list is alphabetical whatever
  // order the program printed; the starts_with check below pins the printed order of the first two
  // keys.
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"at_login", "bind", "detail", "env_file", "env_file_private", "healthy",
                                            "installed", "log", "manager", "pid", "running", "unit", "what"}));
  // A stopped service has no pid, so it is JSON null rather than 0.
  EXPECT_TRUE(j["pid"].is_null());
  EXPECT_EQ(j["running"], false);
  EXPECT_EQ(j["healthy"], false);
  EXPECT_EQ(j["env_file_private"], true);
  EXPECT_TRUE(json_stopped.out.starts_with("{\n  \"at_login\": false,\n  \"bind\": \"" + bind() + "\",\n"));

  set_env_file("QUILLHART_MCP_TOKEN=abc\n");
  ASSERT_EQ(sb.run({"service", "start"}).exit_code, 0);
  ::chmod(env_path().c_str(), 0644);
  std::ifstream pid_in(standin_dir() / "responder.pid");
  long pid = 0;
  pid_in >> pid;
  auto running = sb.run({"service", "status"});
  EXPECT_NE(running.out.find("state:   active/running (result success, restarts 0), pid " + std::to_string(pid) +
                             "\nhealth:  ok\n"),
            std::string::npos)
      << running.out;
  EXPECT_NE(running.out.find("env:     " + env_path().string() + " (NOT private or unreadable: chmod 600 it)\n"),
            std::string::npos)
      << running.out;
  const auto jr = nlohmann::json::parse(sb.run({"service", "status", "--json"}).out);
  EXPECT_EQ(jr["pid"], pid);
  EXPECT_EQ(jr["healthy"], true);
  EXPECT_EQ(jr["running"], true);
  EXPECT_EQ(jr["env_file_private"], false);

  // A missing env file counts as private.
  std::filesystem::remove(env_path());
  EXPECT_NE(sb.run({"service", "status"}).out.find("env:     " + env_path().string() + "\n"), std::string::npos);
}

TEST_F(ServiceCli, StopOfAnUnknownUnitAsksNothingMore) {
  install();
  scenario("systemctl.show.out", "LoadState=not-found\n");
  auto r = sb.run({"service", "stop"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Stopped.\n");
  EXPECT_EQ(calls(), (Lines{kShowLoad}));
}

TEST_F(ServiceCli, UninstallKeepsSettingsAndLogs) {
  install({"--at-login"});
  set_env_file("A=1\n");
  std::filesystem::create_directories(sb.data_home() / "logs");
  std::ofstream(sb.data_home() / "logs/mcp-serve.log") << "old\n";
  auto r = sb.run({"service", "uninstall"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Removed " + unit_path().string() + ".\nKept " + env_path().string() +
                       " and the logs; delete them yourself if you no longer need them.\n");
  // The order is stop, then disable (this unit was enabled by --at-login), then reload; the env
  // file and logs are left.
  EXPECT_EQ(calls(), (Lines{kShowLoad, "systemctl --user stop quillhart-mcp.service",
                            "systemctl --user disable quillhart-mcp.service", "systemctl --user daemon-reload"}));
  EXPECT_FALSE(std::filesystem::exists(unit_path()));
  EXPECT_FALSE(std::filesystem::exists(record_path()));
  EXPECT_EQ(read_all(env_path()), "A=1\n");
  EXPECT_TRUE(std::filesystem::exists(sb.data_home() / "logs/mcp-serve.log"));

  // A later install keeps the settings.
  install();
  EXPECT_EQ(read_all(env_path()), "A=1\n");
}

TEST_F(ServiceCli, UninstallAfterTheUnitWasDeletedByHand) {
  install({"--at-login"});
  std::filesystem::remove(unit_path());
  // The reload after the removal fails, yet uninstall still exits 0.
  scenario("systemctl.daemon-reload.exit", "1");
  scenario("systemctl.daemon-reload.err", "reload refused\n");
  auto r = sb.run({"service", "uninstall"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Removed " + unit_path().string() + ".\nKept " + env_path().string() +
                       " and the logs; delete them yourself if you no longer need them.\n");
  // No disable without the unit file; a failed reload is not fatal.
  EXPECT_EQ(calls(), (Lines{kShowLoad, "systemctl --user stop quillhart-mcp.service",
                            "systemctl --user daemon-reload"}));
  EXPECT_FALSE(std::filesystem::exists(record_path()));
}

TEST_F(ServiceCli, UninstallStopsFirstAndRemovesNothingWhenStopFails) {
  install();
  // A failed stop ends uninstall before anything is removed: unit and record stay.
  scenario("systemctl.stop.exit", "1");
  scenario("systemctl.stop.err", "Job failed\n");
  auto r = sb.run({"service", "uninstall"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "quillhart: systemctl --user stop quillhart-mcp.service failed: Job failed\n");
  EXPECT_TRUE(std::filesystem::exists(unit_path()));
  EXPECT_TRUE(std::filesystem::exists(record_path()));
}

TEST_F(ServiceCli, LogsAskTheJournal) {
  // Default runs ask for 50 lines; -n 5 passes 5 through; a failing journalctl has its stderr
  // quoted after the fixed prefix.
  scenario("journalctl.logs.out", "Dec 13 quillhart[1]: listening\n");
  auto r = sb.run({"service", "logs"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Dec 13 quillhart[1]: listening\n");
  auto five = sb.run({"service", "logs", "-n", "5"});
  ASSERT_EQ(five.exit_code, 0) << five.err;
  EXPECT_EQ(calls(), (Lines{"journalctl --user --unit quillhart-mcp.service --lines 50 --no-pager",
                            "journalctl --user --unit quillhart-mcp.service --lines 5 --no-pager"}));
  scenario("journalctl.logs.exit", "1");
  scenario("journalctl.logs.err", "No journal files were found.\n");
  EXPECT_EQ(sb.run({"service", "logs"}).err, "quillhart: journalctl --user failed: No journal files were found.\n");
}

// What systemctl or journalctl says in several lines reaches the terminal
// as lines, each shown safely; the program's advice follows on its own line.
TEST_F(ServiceCli, AManagersLinesStayLinesEachShownSafely) {
  // Each case writes its scenario files, runs, then removes them, so a case's failure answers
  // never reach the next one.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> scenario;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"journalctl",
       {{"journalctl.logs.exit", "1"},
        {"journalctl.logs.err", "No journal files were found.\r\n\x1b[2Jsee journalctl(1)\n"}},
       {"service", "logs"},
       "quillhart: journalctl --user failed: No journal files were found.\n\\u{1b}[2Jsee journalctl(1)\n"},
      {"systemctl without a user session",
       {{"systemctl.daemon-reload.exit", "1"},
        {"systemctl.daemon-reload.err", "Failed to connect to bus: No medium found\n\x1b]0;x\x07is the bus up?\n"}},
       {"service", "install", "--bind", bind()},
       "quillhart: the service was not installed: systemctl --user cannot reach your user session: Failed to "
       "connect to bus: No medium found\n\\u{1b}]0;x\\u{7}is the bus up?\nLog in with a desktop or SSH session that "
       "has one, or print a system unit with `quillhart service install --system-print`\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [file, content] : c.scenario) scenario(file, content);
    auto r = sb.run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    for (const auto& [file, content] : c.scenario) std::filesystem::remove(standin_dir() / file);
  }
  // The second case's failed install leaves no record.
  EXPECT_FALSE(std::filesystem::exists(record_path()));
}

// An unset and an empty USER are both refused and quoted as empty; a newline is quoted as `\n`.
TEST_F(ServiceCli, SystemPrintNeedsAPlainAccountNameAndWritesNothing) {
  const struct {
    std::optional<std::string> user;
    std::string err;
  } refused[] = {
      {std::nullopt, "quillhart: cannot print a system unit for user \"\"\n"},
      {"", "quillhart: cannot print a system unit for user \"\"\n"},
      {"a b", "quillhart: cannot print a system unit for user \"a b\"\n"},
      {"ops\n", "quillhart: cannot print a system unit for user \"ops\\n\"\n"},
  };
  for (const auto& c : refused) {
    // The user is set per run through RunOptions, so sb.env keeps its USER for the other runs.
    RunOptions opts;
    opts.args = {"service", "install", "--system-print"};
    if (c.user) {
      opts.env["USER"] = *c.user;
    } else {
      opts.unset_env.push_back("USER");
    }
    auto r = sb.run(opts);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  RunOptions opts;
  opts.args = {"service", "install", "--system-print", "--bind", "127.0.0.1:9000"};
  opts.env["USER"] = "ops";
  auto r = sb.run(opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("# Written by `quillhart service install`; `quillhart service uninstall` removes "
                                "it.\n# Review, then as an administrator:\n"))
      << r.out;
  EXPECT_NE(r.out.find("\nUser=ops\n"), std::string::npos);
  EXPECT_NE(r.out.find(" mcp serve --bind 127.0.0.1:9000\n"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("WantedBy=multi-user.target\n"));
  // Printing a system unit writes no data home, no config folder and asks systemd nothing.
  EXPECT_FALSE(std::filesystem::exists(sb.data_home())) << "nothing written";
  EXPECT_FALSE(std::filesystem::exists(sb.home() / ".config"));
  EXPECT_TRUE(calls().empty());
}

TEST_F(ServiceCli, RunChecksTheBindBeforeTheSettings) {
  std::filesystem::create_directories(sb.data_home());
  // The settings file is unreadable as KEY=VALUE, so the first run's loopback error shows the bind
  // is checked before the settings are read.
  set_env_file("no equals\n");
  auto wide = sb.run({"service", "run", "--what", "mcp-serve", "--bind", "10.0.0.1:8090"});
  EXPECT_EQ(wide.exit_code, 1);
  EXPECT_EQ(wide.err, "quillhart: the service listens on loopback only, not 10.0.0.1:8090; reach it through an SSH "
                      "tunnel or a TLS proxy you run (docs/production/daemon.md)\n");
  auto bad_line = sb.run({"service", "run", "--what", "mcp-serve", "--bind", bind()});
  EXPECT_EQ(bad_line.exit_code, 1);
  EXPECT_EQ(bad_line.err, "quillhart: service.env line 1 is not KEY=VALUE\n");
}

// The systemctl of a machine without a user manager (as in CI, running as
// root): install says it cannot reach the session and leaves nothing behind.
TEST(ServiceCliRealSystemctl, InstallWithoutAUserManagerLeavesNothing) {
  if (!std::filesystem::exists("/usr/bin/systemctl")) GTEST_SKIP() << "no systemctl";
  Sandbox sb;
  // Pointing XDG_RUNTIME_DIR at a folder that does not exist keeps systemctl --user from finding a
  // user bus; if one answers anyway, the test skips rather than fails.
  sb.env["XDG_RUNTIME_DIR"] = (sb.dir() / "no-runtime").string();
  auto r = sb.run({"service", "install", "--bind", "127.0.0.1:" + std::to_string(closed_loopback_port())});
  if (r.exit_code == 0) GTEST_SKIP() << "a user manager answered";
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("quillhart: the service was not installed: systemctl --user cannot reach your user "
                                "session ("))
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(sb.home() / ".config/systemd/user/quillhart-mcp.service"));
  EXPECT_FALSE(std::filesystem::exists(sb.data_home() / "service/mcp-serve.json"));
}

}  // namespace
}  // namespace qh::test
