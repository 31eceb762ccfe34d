// The layering check run on small source trees: what it lets through and what
// it refuses.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/script_tree.h"

namespace qh::test {
namespace {

// Runs the check_layers script over a tree built from the given pairs of path and contents. Paths
// are written relative to src/, and the reports below print them with a src/ prefix. The returned
// RunResult carries the exit code and the captured out and err text.
RunResult check_tree(const std::vector<std::pair<std::string, std::string>>& files) {
  return run_script_on_tree("check_layers", files);
}

// Each include here must be allowed. It may reach a lower layer or stay within its own layer
// (json/writer.h taking core/files.h), or come from main.cpp sitting directly under src/, and
// angle-bracket system headers such as <vector> are also fine. The commented-out include of entry
// in cli/run.cpp has to be skipped, since RefusesEveryIncludeThatRunsUp shows that cli including
// entry is refused.
TEST(CheckLayers, IncludesDownwardAndWithinALayerPass) {
  const auto r = check_tree({
      {"base/result.h", "#pragma once\n"},
      {"platform/platform.h", "#include \"base/result.h\"\n"},
      {"core/files.cpp", "#include \"platform/platform.h\"\n#include <vector>\n"},
      {"json/writer.h", "#include \"core/files.h\"\n"},
      {"task_store/revision.h", "#include \"adapters/agent_kind.h\"\n"},
      {"handoff/doc.cpp", "#include \"checkpoint/checkpoint.h\"\n#include \"diagnostics/age.h\"\n"},
      {"diagnostics/age.cpp", "#include \"daemon/client.h\"\n"},
      {"maintenance/job/bundle.cpp", "#include \"handoff/doc.h\"\n#include \"maintenance/job_store/db.h\"\n"},
      {"cli/run.cpp", "#include \"usage_cli/usage_command.h\"\n// #include \"entry/program_main.h\"\n"},
      {"main.cpp", "#include \"entry/program_main.h\"\n"},
      {"entry/program_main.cpp", "#include \"cli/run.h\"\n"},
  });
  // A pass is exit code 0. On failure the script's output and errors are streamed into the
  // message, so the offending include is visible.
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // Passing also means silence: no report line at all, not even a summary.
  EXPECT_EQ(r.out, "");
}

// Two folders of one layer that include each other, and a longer loop across
// layers: each cycle is printed once with the include behind every edge.
TEST(CheckLayers, PrintsEveryFolderCycle) {
  const auto r = check_tree({
      {"core/files.cpp", "#include \"json/writer.h\"\n"},
      {"json/writer.h", "#pragma once\n#include \"core/files.h\"\n"},
      {"daemon/server.cpp", "#include \"steering/queue.h\"\n"},
      {"steering/queue.cpp", "#include \"handoff/doc.h\"\n"},
      {"handoff/doc.cpp", "#include \"daemon/server.h\"\n"},
  });
  // Any cycle makes the run fail with exit code 1.
  EXPECT_EQ(r.exit_code, 1);
  // Searching rather than comparing lets the two cycles appear in either order and beside any
  // other report. The block checks that the heading names the loop from core back to core,
  // followed by one indented line per edge giving the including file, its line and the include
  // text.
  EXPECT_NE(r.out.find("folder cycle: core -> json -> core\n"
                       "  src/core/files.cpp:1: #include \"json/writer.h\"\n"
                       "  src/json/writer.h:2: #include \"core/files.h\"\n"),
            std::string::npos)
      << r.out;
  // The longer loop lists three edges, one per folder it leaves, in the same order as the heading.
  EXPECT_NE(r.out.find("folder cycle: daemon -> steering -> handoff -> daemon\n"
                       "  src/daemon/server.cpp:1: #include \"steering/queue.h\"\n"
                       "  src/steering/queue.cpp:1: #include \"handoff/doc.h\"\n"
                       "  src/handoff/doc.cpp:1: #include \"daemon/server.h\"\n"),
            std::string::npos)
      << r.out;
}

// Subfolders of one folder that include each other, below src/'s own folders:
// a loop among the subfolders of a top-level folder, one among the subfolders
// of a subfolder, and one deeper still. A file deep inside a subfolder counts
// as that subfolder.
TEST(CheckLayers, PrintsEveryCycleAmongSubfoldersAtAnyDepth) {
  // Only folders below the top level form these loops. The include targets, such as
  // adapters/shared/store_files.h, need not exist in the tree, because the folder named in the
  // include is what counts. repository/deep/reads.cpp is attributed to repository.
  const auto r = check_tree({
      {"adapters/hermes/config.cpp", "#include \"adapters/shared/store_files.h\"\n"},
      {"adapters/shared/sessions.h", "#pragma once\n#include \"adapters/install/install.h\"\n"},
      {"adapters/install/install.cpp", "#include \"adapters/hermes/config.h\"\n"},
      {"mcp_server/maint_tools/view/job_view.cpp", "#include \"mcp_server/maint_tools/repository/reads.h\"\n"},
      {"mcp_server/maint_tools/repository/deep/reads.cpp", "#include \"mcp_server/maint_tools/view/job_view.h\"\n"},
      {"maintenance/job/steps/evidence/pick.cpp", "#include \"maintenance/job/steps/handoff/decide.h\"\n"},
      {"maintenance/job/steps/handoff/decide.h", "#pragma once\n#include \"maintenance/job/steps/evidence/pick.h\"\n"},
  });
  // Unlike PrintsEveryFolderCycle, this test compares the whole output, so it pins the order. The
  // loops come sorted by name, and each starts at its alphabetically first folder, which is why
  // the mcp_server loop begins at repository even though view/job_view.cpp is listed first in the
  // tree.
  EXPECT_EQ(r.exit_code, 1);
  // The three loops and nothing else: the folders above them join none.
  EXPECT_EQ(r.out,
            "folder cycle: adapters/hermes -> adapters/shared -> adapters/install -> adapters/hermes\n"
            "  src/adapters/hermes/config.cpp:1: #include \"adapters/shared/store_files.h\"\n"
            "  src/adapters/shared/sessions.h:2: #include \"adapters/install/install.h\"\n"
            "  src/adapters/install/install.cpp:1: #include \"adapters/hermes/config.h\"\n"
            "folder cycle: maintenance/job/steps/evidence -> maintenance/job/steps/handoff -> "
            "maintenance/job/steps/evidence\n"
            "  src/maintenance/job/steps/evidence/pick.cpp:1: #include \"maintenance/job/steps/handoff/decide.h\"\n"
            "  src/maintenance/job/steps/handoff/decide.h:2: #include \"maintenance/job/steps/evidence/pick.h\"\n"
            "folder cycle: mcp_server/maint_tools/repository -> mcp_server/maint_tools/view -> "
            "mcp_server/maint_tools/repository\n"
            "  src/mcp_server/maint_tools/repository/deep/reads.cpp:1: "
            "#include \"mcp_server/maint_tools/view/job_view.h\"\n"
            "  src/mcp_server/maint_tools/view/job_view.cpp:1: "
            "#include \"mcp_server/maint_tools/repository/reads.h\"\n");
}

// A folder and its own subfolders may use each other both ways, at any depth,
// and sibling subfolders may use each other one way.
TEST(CheckLayers, ParentAndChildFoldersUsingEachOtherPass) {
  // Every edge here stays inside one folder's family. maintenance/job_runner.cpp and
  // maintenance/job include each other, and so do job/steps and job. steps reaches up two levels
  // to maintenance/runner.h. job uses its sibling policy only one way, while policy goes back to
  // the parent maintenance, and dot/plan uses its parent dot.
  const auto r = check_tree({
      {"maintenance/job_runner.cpp", "#include \"maintenance/job/bundle.h\"\n"},
      {"maintenance/job/bundle.cpp",
       "#include \"maintenance/job_runner.h\"\n#include \"maintenance/policy/rules.h\"\n"},
      {"maintenance/job/steps/step.cpp", "#include \"maintenance/job/bundle.h\"\n#include \"maintenance/runner.h\"\n"},
      {"maintenance/job/bundle.h", "#pragma once\n#include \"maintenance/job/steps/step.h\"\n"},
      {"maintenance/policy/rules.cpp", "#include \"maintenance/job_runner.h\"\n"},
      {"dot/plan/planner.cpp", "#include \"dot/record.h\"\n"},
  });
  // Exit code 0 confirms that none of these two-way links between parent and child is read as a
  // cycle.
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // Empty output confirms nothing was reported either, not even a warning.
  EXPECT_EQ(r.out, "");
}

// Each case plants one file next to base/result.h and expects a refusal. The report names the
// layer of the including folder and the layer it reached, as in (platform includes foundation).
TEST(CheckLayers, RefusesEveryIncludeThatRunsUp) {
  // One planted file, its text, and a fragment that must appear somewhere in the output.
  struct CheckLayersCase {
    std::string file;
    std::string content;
    std::string report;
  };
  // Some cases are worth noting. In usage_command.cpp the include is indented and spaced as "  #
  // include", yet it is reported in the plain #include form. In store/tx.cpp the first include, of
  // config, passes, and only the second, of adapters, is reported. newmodule/ is refused only
  // because its folder has no layer, even though its file includes nothing.
  const std::vector<CheckLayersCase> cases = {
      {"platform/platform.h", "#pragma once\n#include \"core/result.h\"\n",
       "src/platform/platform.h:2: #include \"core/result.h\" (platform includes foundation)"},
      {"core/text.h", "#include <string>\n#include \"cli/run_cli.h\"\n",
       "src/core/text.h:2: #include \"cli/run_cli.h\" (foundation includes cli)"},
      {"adapters/usage/usage_command.cpp", "  #  include \"cost_cap/cost_ledger.h\"\n",
       "src/adapters/usage/usage_command.cpp:1: #include \"cost_cap/cost_ledger.h\" "
       "(agent adapters includes subsystem records)"},
      {"store/tx.cpp", "#include \"config/config.h\"\n#include \"adapters/session_ref.h\"\n",
       "src/store/tx.cpp:2: #include \"adapters/session_ref.h\" (stores and configuration includes agent adapters)"},
      {"checkpoint/checkpoint.cpp", "#include \"handoff/handoff_document.h\"\n",
       "src/checkpoint/checkpoint.cpp:1: #include \"handoff/handoff_document.h\" (subsystem records includes agent runs)"},
      {"maintenance/job/bundle.cpp", "#include \"maint_cli/jobs_command.h\"\n",
       "src/maintenance/job/bundle.cpp:1: #include \"maint_cli/jobs_command.h\" (workflows includes command handlers)"},
      {"cli/dispatch.cpp", "#include \"entry/hidden_workers.h\"\n",
       "src/cli/dispatch.cpp:1: #include \"entry/hidden_workers.h\" (cli includes entry)"},
      {"newmodule/thing.h", "#pragma once\n", "src/newmodule/: folder has no layer"},
  };
  for (const auto& c : cases) {
    // Each case runs in a fresh tree holding only base/result.h and the planted file, so one
    // case's refusal cannot leak into another's result.
    const auto r = check_tree({{"base/result.h", "#pragma once\n"}, {c.file, c.content}});
    // The file name in the message shows which case failed.
    EXPECT_EQ(r.exit_code, 1) << c.file;
    // A substring search tolerates other output around the expected report line.
    EXPECT_NE(r.out.find(c.report), std::string::npos) << c.file << " reported:\n" << r.out;
  }
}

}  // namespace
}  // namespace qh::test
