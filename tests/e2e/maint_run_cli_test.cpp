// `quillhart maint run` through the real binary with the stand-in gh: the
// refusals before any issue runs, and an issue labelled by a reader, which
// fails its job at admission before anything is cloned.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/gh_standin.h"
#include "support/maint_enrollment.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

const char* kIssue7 = R"({"number":7,"title":"Crash on empty input","body":"Run tests/test_bug.py","state":"open",
  "updated_at":"2026-01-02T03:04:05Z","labels":[{"name":"maintenance"}]})";

// Each test gets a fresh Sandbox and a GhStandin bound to that sandbox's home, so recorded calls
// and answers never leak between tests.
class MaintRunE2E : public ::testing::Test {
 protected:
  // This initializer reads sb_.home(), so it relies on sb_ being declared before gh_, because
  // members initialize in declaration order.
  MaintRunE2E() : gh_(sb_.home()) {}
  void enroll() {
    // The id answer is marked only_once and serves enrollment alone, so a later run needs the id
    // answered again by github_repo.
    gh_.answer(gh_call("api repos/octo/app --jq .id").stdout_text("4242\n").only_once());
    auto r = sb_.run(octo_app_enroll_args());
    // An ASSERT inside this void helper returns only from enroll; the calling test keeps going
    // after a failed enrollment.
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // These answers are not limited to one use, so every id and default-branch lookup in a run gets
  // them. Passing "999" makes the id differ from the 4242 pinned at enrollment.
  void github_repo(const std::string& id = "4242") {
    gh_.answer(gh_call("api repos/octo/app --jq .id").stdout_text(id + "\n"));
    gh_.answer(gh_call("repo view octo/app --json defaultBranchRef --jq .defaultBranchRef.name").stdout_text("main\n"));
  }
  bool cloned() const {
    for (const auto& call : gh_.calls()) {
      // The size check keeps a one-word call from indexing call[1].
      if (call.size() > 1 && call[0] == "repo" && call[1] == "clone") return true;
    }
    return false;
  }

  Sandbox sb_;
  GhStandin gh_;
};

struct RunRefusal {
  const char* name;
  std::vector<std::string> args;  // after "maint run"
  std::string error;              // the start of the error line after "quillhart: "
  // With enrolled false, neither enrollment nor the GitHub answers are set up, so the refusal must
  // come from argument checks or, for NotEnrolled, from the missing policy.
  bool enrolled = true;
};

// A slash with an empty side, or a blank label, gives the "required" message rather than the
// owner/name one. Messages without a trailing newline end in text the test does not fix.
const RunRefusal kRunRefusals[] = {
    {"RepoWithoutSlash", {"--repo", "octo", "--label", "maintenance"}, "--repo must be owner/name\n", false},
    {"EmptyOwner", {"--repo", "/app", "--label", "maintenance"}, "--repo and --label are required\n", false},
    {"EmptyName", {"--repo", "octo/", "--label", "maintenance"}, "--repo and --label are required\n", false},
    {"BlankLabel", {"--repo", "octo/app", "--label", "  "}, "--repo and --label are required\n", false},
    {"CheckoutWithoutIssue", {"--repo", "octo/app", "--label", "m", "--checkout", "/nowhere"},
     "--checkout runs one issue; pass --issue or --job-id\n", false},
    {"CheckoutMissing", {"--repo", "octo/app", "--label", "m", "--issue", "7", "--checkout", "/nowhere/x"},
     "--checkout /nowhere/x does not exist: ", false},
    {"NotEnrolled", {"--repo", "octo/app", "--label", "maintenance"}, "read the controller policy at ", false},
    {"IssueZero", {"--repo", "octo/app", "--label", "maintenance", "--issue", "0"},
     "--issue must be a positive issue number\n"},
    {"UnknownProvider", {"--repo", "octo/app", "--label", "maintenance", "--provider-order", " Gpt"},
     "--provider-order:  Gpt is not a maintenance provider; use claude or codex\n"},
    {"UnknownJob", {"--repo", "octo/app", "--label", "maintenance", "--job-id", "job-0123"}, "no job job-0123\n"},
};

class MaintRunRefusalE2E : public MaintRunE2E, public ::testing::WithParamInterface<RunRefusal> {};

TEST_P(MaintRunRefusalE2E, FailsBeforeAnyIssue) {
  const RunRefusal& c = GetParam();
  if (c.enrolled) {
    enroll();
    github_repo();
  }
  std::vector<std::string> args = {"maint", "run"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  auto r = sb_.run(args);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(r.out, "");
  // Only a prefix is compared; 11 is the length of "quillhart: ". For "no job job-0123\n" (16
  // bytes), the first 27 bytes of stderr must match. For CheckoutMissing, the reason after the
  // colon goes unchecked.
  EXPECT_EQ(r.err.substr(0, 11 + c.error.size()), "quillhart: " + c.error) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, MaintRunRefusalE2E, ::testing::ValuesIn(kRunRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MaintRunE2E, LabelListWithoutNumbersEndsTheRun) {
  enroll();
  github_repo();
  // None of these entries has a positive integer number (a string, a missing key, -1), so the run
  // treats the list as empty.
  gh_.answer(gh_call("issue list *").stdout_text(R"([{"number":"7"},{"title":"x"},{"number":-1}])"));
  auto none = sb_.run({"maint", "run", "--repo", "octo/app", "--label", "maintenance"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "quillhart: no open issues in octo/app are labeled maintenance\n");
  // The list query being the last gh call shows the run stopped right after it.
  EXPECT_EQ(gh_.calls().back(), (std::vector<std::string>{"issue", "list", "--repo", "octo/app", "--label",
                                                          "maintenance", "--state", "open", "--limit", "20",
                                                          "--json", "number"}));
}

TEST_F(MaintRunE2E, ARepositoryIdOtherThanThePinnedOneEndsTheRun) {
  enroll();
  github_repo("999");
  auto r = sb_.run({"maint", "run", "--repo", "octo/app", "--label", "maintenance", "--issue", "7"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "quillhart: GitHub repository id 999 does not match the policy\n");
}

TEST_F(MaintRunE2E, ALabelAppliedByAReaderFailsTheJobBeforeAnythingIsCloned) {
  enroll();
  github_repo();
  gh_.answer(gh_call("api repos/octo/app/issues/7").stdout_text(kIssue7));
  gh_.answer(gh_call("api repos/octo/app/issues/7/events*")
                 .stdout_text(R"([{"event":"labeled","label":{"name":"maintenance"},"actor":{"login":"rita"}}])"));
  gh_.answer(gh_call("api repos/octo/app/collaborators/rita/permission").stdout_text(R"({"permission":"read"})"));
  // A clone would fail anyway, and cloned() checks the run never even tried one.
  gh_.answer(gh_call("repo clone *").exit(1));
  auto r = sb_.run({"maint", "run", "--repo", "octo/app", "--label", "maintenance", "--issue", "7"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(r.err, "quillhart: 1 of 1 maintenance jobs did not finish with a draft PR\n");
  EXPECT_NE(r.out.find("issue 7\nFAIL real       admit          issue #7 was not admitted: Deny(PermissionDenied)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" (failed)\nfailure: authorization: issue #7 was not admitted: Deny(PermissionDenied)\n"
                       "next: Have a collaborator with write access apply the label, then run again.\n"
                       "result: FAIL\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(cloned());
  EXPECT_FALSE(fs::exists(sb_.data_home() / "maintenance-work" / "octo--app" / "7"));
  // The work and evidence directories exist with mode 0700 although admission failed, while issue
  // 7's own workspace was never made.
  EXPECT_EQ(file_mode(sb_.data_home() / "maintenance-work"), 0700u);
  EXPECT_EQ(file_mode(sb_.data_home() / "maintenance-evidence"), 0700u);

  // The same run as JSON: the job's failure and the step, keys sorted.
  auto again = sb_.run({"maint", "run", "--repo", "octo/app", "--label", "maintenance", "--issue", "7", "--json"});
  // The rerun finds the job already failed and, instead of running it, points to `maint retry`
  // with the job id.
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.out.find("\"skipped\": \"failed; retry with `quillhart maint retry job-"), std::string::npos)
      << again.out;
}

}  // namespace
}  // namespace qh::test
