// scripts/agent-smoke.sh against the real binary: it reads the probes of
// `quillhart provider health --json` and reports each installed stand-in
// agent, and says so when no agent is installed.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/agent_sessions.h"
#include "support/build_paths.h"
#include "support/run_binary.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

RunResult run_smoke(Sandbox& sb) {
  RunOptions o;
  o.program = "/bin/bash";
  o.args = {(fixtures_dir() / "../../scripts/agent-smoke.sh").lexically_normal().string(),
            fs::canonical(quillhart_binary()).string()};
  o.timeout = std::chrono::seconds(120);
  return sb.run(std::move(o));
}

TEST(AgentSmoke, NoInstalledAgentIsNothingToCheck) {
  Sandbox sb;
  const RunResult r = run_smoke(sb);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "agent-smoke: no coding agent is installed; nothing to check\n");
}

TEST(AgentSmoke, ReportsWhatDriftedPerAgent) {
  Sandbox sb;
  install_standin_program(sb, "claude", {{"STANDIN_VERSION_OUTPUT", "2.1.302"}});
  // This codex's exec help lacks --cd, which engine turns need.
  install_standin_codex_without_cd(sb, "0.162.1");

  const RunResult drifted = run_smoke(sb);
  EXPECT_EQ(drifted.exit_code, 1) << drifted.err;
  EXPECT_NE(drifted.out.find("claude 2.1.302: ok, the probed flags are declared\n"), std::string::npos)
      << drifted.out;
  EXPECT_NE(drifted.out.find("codex 0.162.1: DRIFTED\n"
                             "  - Installed codex does not declare `--cd` that engine turns need; update codex.\n"),
            std::string::npos)
      << drifted.out;
  EXPECT_TRUE(drifted.out.ends_with("agent-smoke: 1 of 2 installed agent(s) drifted; update them before relying "
                                    "on unattended runs\n"))
      << drifted.out;

  // With the full help the same codex passes, and so does the run.
  fs::copy_file(fixtures_dir() / "help" / "codex" / "exec.txt", sb.dir() / "codex-help" / "exec.txt",
                fs::copy_options::overwrite_existing);
  const RunResult fixed = run_smoke(sb);
  EXPECT_EQ(fixed.exit_code, 0) << fixed.out << fixed.err;
  EXPECT_NE(fixed.out.find("codex 0.162.1: ok, the probed flags are declared\n"), std::string::npos) << fixed.out;
  EXPECT_TRUE(fixed.out.ends_with("agent-smoke: all 2 installed agent(s) pass\n")) << fixed.out;
}

}  // namespace
}  // namespace qh::test
