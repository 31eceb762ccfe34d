/*
 * Tests the service command's pieces one at a time. validate_service_bind takes only a loopback
 * address with a fixed port. The API key check reads an auth store without creating one.
 * service_exe_path falls back to the running program when the install root is absent. A launchd
 * install, run through a scripted CommandRunner, lints the property list and writes the plist and
 * a service record only when the lint passes.
 */
#include "service/service_command.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/command_context.h"
#include "service/service_manager.h"
#include "service/service_record.h"
#include "service/recording_runner.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

TEST(ServiceCommand, ValidateServiceBind) {
  // "{}" is replaced by the refused address to give the expected message.
  const std::string loopback_only = "the service listens on loopback only, not {}; reach it through an SSH tunnel "
                                    "or a TLS proxy you run (docs/production/daemon.md)";
  const struct {
    std::string bind;
    // A message starting with "choose" is expected whole; any other is the address to put into
    // loopback_only.
    std::string error;  // empty: accepted
  } cases[] = {
      {"127.0.0.1:8090", ""},
      {"127.0.0.2:9000", ""},
      {"127.255.1.1:1", ""},
      {"[::1]:8090", ""},
      {"0.0.0.0:8090", "0.0.0.0:8090"},
      {"192.168.1.5:8090", "192.168.1.5:8090"},
      {"[::ffff:127.0.0.1]:8090", "[::ffff:127.0.0.1]:8090"},
      {"[::]:8090", "[::]:8090"},
      {"[::1%2]:8090", "[::1%2]:8090"},
      {"127.0.0.1:0", "choose a fixed port, for example --bind 127.0.0.1:8090"},
      // Loopback is checked before the port.
      {"10.0.0.1:0", "10.0.0.1:0"},
  };
  for (const auto& c : cases) {
    // The exe and PATH given here must reach the spec unchanged, with at_login set to the true
    // passed in.
    auto spec = validate_service_bind(parse_socket_address(c.bind).value(), true, "/x/quillhart", "/bin");
    if (c.error.empty()) {
      ASSERT_TRUE(spec.ok()) << c.bind << ": " << spec.error().to_string();
      EXPECT_EQ(spec->bind.to_string(), c.bind);
      EXPECT_EQ(spec->exe, "/x/quillhart");
      EXPECT_EQ(spec->path_env, "/bin");
      EXPECT_TRUE(spec->at_login);
      continue;
    }
    ASSERT_FALSE(spec.ok()) << c.bind;
    const std::string expected = c.error.starts_with("choose")
                                     ? c.error
                                     : std::string(loopback_only).replace(loopback_only.find("{}"), 2, c.error);
    EXPECT_EQ(spec.error().to_string(), expected);
  }
}

TEST(ServiceCommand, KeyCheckWithoutAnAuthStoreIsFalseAndCreatesNothing) {
  test::TempDir dir;
  // With no auth folder, the check succeeds with false rather than failing.
  auto can = api_key_can_authenticate(dir.path());
  ASSERT_TRUE(can.ok()) << can.error().to_string();
  EXPECT_FALSE(*can);
  EXPECT_FALSE(std::filesystem::exists(dir / "auth"));
}

TEST(ServiceCommand, ExePathIsTheRunningProgramOutsideAnInstall) {
  test::TempDir dir;
  // The install root points at a path that does not exist, so the path is the test binary's own
  // canonical path.
  test::ScopedEnv root("QUILLHART_INSTALL_ROOT", (dir / "nowhere").string());
  auto exe = service_exe_path();
  ASSERT_TRUE(exe.ok()) << exe.error().to_string();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(*exe, std::filesystem::canonical("/proc/self/exe"));
}

// Answers false on every call.
class NoKeyProbe final : public KeyProbe {
 public:
  Result<bool> can_authenticate() override { return false; }
};

// The launchd road of install, reachable here only through a scripted
// runner: where the property list goes, and what a rejected one leaves.
TEST(ServiceCommand, LaunchdInstallWritesThePropertyListWhereLaunchdLooks) {
  // Each pass gets a fresh folder and runner, so nothing from the first pass is seen by the
  // second.
  for (const bool at_login : {false, true}) {
    test::TempDir dir;
    test::RecordingRunner runner;
    NoKeyProbe keys;
    ServiceContext service{dir / "home", dir / "data", dir / "config",
                           ServiceManager{ServiceManager::Kind::Launchd, 501}, std::chrono::seconds(10), runner, keys};
    std::ostringstream out, err;
    CommandContext ctx{out, err, dir.path(), dir / "data", true,
                       [](std::string_view name) -> std::optional<std::string> {
                         if (name == "PATH") return "/usr/bin:/bin";
                         return std::nullopt;
                       }};
    InstallArgs install;
    install.bind = parse_socket_address("127.0.0.1:8090").value();
    install.at_login = at_login;
    ServiceArgs args{ServiceCommand{install}};
    // At login the plist goes to the LaunchAgents folder under home; otherwise it stays under
    // data/service.
    const std::filesystem::path plist = at_login ? dir / "home/Library/LaunchAgents/dev.quillhart.mcp-serve.plist"
                                                 : dir / "data/service/dev.quillhart.mcp-serve.plist";

    // Every command exits 1, so the lint fails; the error quotes plutil's stdout without its
    // trailing newline.
    runner.fallback = test::ran("bad plist\n", "", 1);
    auto refused = service_command_run_with(args, ctx, service);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(),
              "the service was not installed: plutil rejected " + plist.string() + ": bad plist");
    EXPECT_FALSE(std::filesystem::exists(plist));
    // A rejected list leaves neither the plist nor a service record behind.
    EXPECT_FALSE(std::filesystem::exists(service_record_path(dir / "data")));

    runner.fallback = test::ran({}, {}, 0);
    // Cleared so that only the successful install's commands are compared.
    runner.calls.clear();
    auto installed = service_command_run_with(args, ctx, service);
    ASSERT_TRUE(installed.ok()) << installed.error().to_string();
    // The lint of the plist path is the only command run.
    EXPECT_EQ(runner.calls, (std::vector<std::string>{"plutil -lint " + plist.string()}));
    EXPECT_EQ(test::file_mode(plist), 0600u);
    // at_login shows in the plist as <true/> or <false/>.
    EXPECT_NE(test::read_all(plist).find(at_login ? "<true/>" : "<false/>"), std::string::npos);
    auto record = read_service_record(dir / "data");
    // The record must both read without error and be present.
    ASSERT_TRUE(record.ok() && record->has_value());
    EXPECT_EQ((*record)->manager, "launchd");
    EXPECT_EQ((*record)->unit, plist);
    EXPECT_TRUE(out.str().starts_with("Installed launchd service " + plist.string())) << out.str();
  }
}

}  // namespace
}  // namespace qh
