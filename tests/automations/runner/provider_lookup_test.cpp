/*
 * Checks how the executable for an agent kind is found. The tests cover the fixed candidate paths
 * per agent, PATH being searched before those candidates, candidates taken in order with
 * non-executable files skipped, GROK_HOME with a leading tilde, refusals returned as records,
 * cancellation through the stop flag, and the Hermes SSH lane read from hermes.toml in the data
 * home. The fixture points HOME and PATH into a temporary directory, sets SHELL to /bin/sh and
 * unsets GROK_HOME. Lookups therefore see only scripts the test installs, plus the system
 * directories.
 */
#include "automations/runner/provider_lookup.h"

#include <gtest/gtest.h>

#include "core/data_home.h"
#include "support/run_binary.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

// A stop flag that is never raised, for lookups that must run to the end.
const std::atomic<bool> kProviderLookupNeverStopped{false};

class ProviderLookupTest : public ::testing::Test {
 protected:
  // A stand-in program named after the agent at `rel` under HOME.
  fs::path install(const std::string& rel, const std::string& agent, bool executable = true) {
    // Writes a script at `rel` under the temporary home. It exports the agent name and execs the
    // shared fixture program with its own arguments, so it runs as a real executable.
    const fs::path p = tmp_.write("home/" + rel, "#!/bin/sh\nexport STANDIN_AGENT='" + agent + "'\nexec '" +
                                                     (test::fixtures_dir() / "bin" / "agent-standin").string() +
                                                     "' \"$@\"\n");
    // With executable false, only read and write bits are set, so a lookup has to skip the file.
    fs::permissions(p, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return p;
  }
  fs::path home() const { return tmp_.path() / "home"; }

  test::TempDir tmp_;
  test::ScopedEnv home_{"HOME", (tmp_.path() / "home").string()};
  // The path directory sits beside home, which is why install reaches it with "../path/".
  test::ScopedEnv path_{"PATH", (tmp_.path() / "path").string() + ":/usr/bin:/bin"};
  test::ScopedEnv shell_{"SHELL", "/bin/sh"};
  // nullopt unsets GROK_HOME, so Grok's default under ~/.grok applies.
  test::ScopedEnv grok_{"GROK_HOME", std::nullopt};
};

TEST_F(ProviderLookupTest, CandidateOrder) {
  // Codex tries its application bundle first, then ~/.local/bin, then ~/.bun/bin. Claude tries
  // three paths under home.
  EXPECT_EQ(provider_executable_candidates(AgentKind::Codex),
            (std::vector<fs::path>{"/Applications/Codex.app/Contents/Resources/codex", home() / ".local/bin/codex",
                                   home() / ".bun/bin/codex"}));
  EXPECT_EQ(provider_executable_candidates(AgentKind::Claude),
            (std::vector<fs::path>{home() / ".local/bin/claude", home() / ".bun/bin/claude",
                                   home() / ".claude/local/claude"}));
  EXPECT_EQ(provider_executable_candidates(AgentKind::OpenCode).front(), home() / ".opencode/bin/opencode");
  EXPECT_EQ(provider_executable_candidates(AgentKind::Goose).back(), "/Applications/Goose.app/Contents/MacOS/goose");
  EXPECT_EQ(provider_executable_candidates(AgentKind::Muse).back(), "/usr/local/bin/muse");
  EXPECT_EQ(provider_executable_candidates(AgentKind::Kilo).front(), home() / ".kilo/bin/kilo");
  EXPECT_EQ(provider_executable_candidates(AgentKind::Grok).front(), home() / ".grok/bin/grok");
  // The leading tilde expands against HOME, so "~/tools/grok" gives home/tools/grok/bin/grok.
  test::ScopedEnv grok("GROK_HOME", "~/tools/grok");
  EXPECT_EQ(provider_executable_candidates(AgentKind::Grok).front(), home() / "tools/grok/bin/grok");
  // Hermes has no candidate paths; its check goes through the lane config instead.
  EXPECT_TRUE(provider_executable_candidates(AgentKind::Hermes).empty());
}

TEST_F(ProviderLookupTest, PathComesBeforeTheCandidates) {
  install(".local/bin/codex", "codex");
  const fs::path on_path = install("../path/codex", "codex");
  const ProviderCapabilityCheck c =
      provider_executable_locate(quillhart_home_dir(), AgentKind::Codex, tmp_.path(), kProviderLookupNeverStopped);
  EXPECT_TRUE(c.passed) << c.message;
  // The installed path contains "..", so it is normalised before comparing.
  EXPECT_EQ(c.executable, on_path.lexically_normal());
  // data_home stays unset for an agent that is not Hermes.
  EXPECT_FALSE(c.data_home);
}

TEST_F(ProviderLookupTest, CandidatesInOrderAndOnlyExecutableOnes) {
  install(".bun/bin/claude", "claude");
  // ~/.local/bin/claude comes first in candidate order, but it is not executable, so the next
  // candidate is chosen.
  install(".local/bin/claude", "claude", /*executable=*/false);
  const ProviderCapabilityCheck c =
      provider_executable_locate(quillhart_home_dir(), AgentKind::Claude, tmp_.path(), kProviderLookupNeverStopped);
  EXPECT_TRUE(c.passed) << c.message;
  EXPECT_EQ(c.executable, home() / ".bun/bin/claude");
}

TEST_F(ProviderLookupTest, GrokHomeIsExpanded) {
  test::ScopedEnv grok("GROK_HOME", "~/tools/grok");
  install("tools/grok/bin/grok", "grok");
  // Both scripts exist, and the one under GROK_HOME wins because it is the first candidate.
  install(".local/bin/grok", "grok");
  const ProviderCapabilityCheck c =
      provider_executable_locate(quillhart_home_dir(), AgentKind::Grok, tmp_.path(), kProviderLookupNeverStopped);
  EXPECT_EQ(c.executable, home() / "tools/grok/bin/grok") << c.message;
}

TEST_F(ProviderLookupTest, RefusalsAreRecords) {
  const ProviderCapabilityCheck missing =
      provider_executable_locate(quillhart_home_dir(), AgentKind::Pi, tmp_.path(), kProviderLookupNeverStopped);
  EXPECT_FALSE(missing.passed);
  // A refusal names the agent and version, gives the reason and what to do, and states that no
  // prompt was sent.
  EXPECT_EQ(missing.message,
            "pi (version unknown) cannot run this automation: Provider executable was not found. Install it or "
            "choose another saved task.. Update or repair the provider CLI, then review again. No model prompt was "
            "submitted.");
  install(".local/bin/pi", "pi");
  // The flag is already raised, so the check is cancelled even though pi is installed, and no
  // executable is reported.
  const std::atomic<bool> stopped{true};
  const ProviderCapabilityCheck cancelled =
      provider_executable_locate(quillhart_home_dir(), AgentKind::Pi, tmp_.path(), stopped);
  EXPECT_FALSE(cancelled.passed);
  EXPECT_NE(cancelled.message.find("Capability check was cancelled"), std::string::npos);
  EXPECT_FALSE(cancelled.executable);
}

TEST_F(ProviderLookupTest, HermesChecksItsLane) {
  // QUILLHART_HOME moves the data home into the temporary directory, where hermes.toml is looked
  // up.
  test::ScopedEnv data_home("QUILLHART_HOME", (tmp_.path() / "qh").string());
  const ProviderCapabilityCheck none =
      provider_executable_locate(quillhart_home_dir(), AgentKind::Hermes, tmp_.path(), kProviderLookupNeverStopped);
  // With no hermes.toml there, Hermes fails.
  EXPECT_FALSE(none.passed);
  tmp_.write("qh/hermes.toml", "[ssh]\nhost = \"box\"\nremote_cwd = \"/srv/w\"\n");
  const ProviderCapabilityCheck lane =
      provider_executable_locate(quillhart_home_dir(), AgentKind::Hermes, tmp_.path(), kProviderLookupNeverStopped);
  // The lane runs through /usr/bin/ssh, so the rest only holds where that client exists.
  if (!fs::exists("/usr/bin/ssh")) GTEST_SKIP() << "no ssh client here";
  EXPECT_TRUE(lane.passed) << lane.message;
  EXPECT_EQ(lane.data_home, tmp_.path() / "qh");
  EXPECT_EQ(lane.executable, fs::path("/usr/bin/ssh"));
}

}  // namespace
}  // namespace qh
