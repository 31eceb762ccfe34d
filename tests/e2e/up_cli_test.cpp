// `quillhart up` through the real binary with the stand-in gh: the private
// state directories, the gh and agent lines, and with --repo the checks of
// the enrollment against the machine and GitHub, each failure ending the
// command after the lines printed so far.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/text.h"
#include "support/gh_standin.h"
#include "support/maint_enrollment.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

// Fixture giving each test a fresh Sandbox and a GhStandin built on its home directory. Members
// are constructed in declaration order, so sb_ exists before gh_'s initializer reads sb_.home().
class UpE2E : public ::testing::Test {
 protected:
  UpE2E() : gh_(sb_.home()) {
    // Points the program's Claude lookup at the fixture agent binary, so the "Claude: found (…)"
    // line names a path the tests know.
    sb_.env["QUILLHART_CLAUDE_BIN"] = (fixtures_dir() / "bin" / "agent-standin").string();
  }
  // The enrollment of octo/app lives under data_home()/maintenance, with owner and repository
  // joined by "--".
  fs::path enrollment() const { return sb_.data_home() / "maintenance" / "octo--app"; }
  void enroll() {
    // Enrolling looks up the repository id. The answer is marked only_once, so tests whose `up`
    // needs the lookup again register a second answer, as EnrolledRepositoryIsReady does.
    gh_.answer(gh_call("api repos/octo/app --jq .id").stdout_text("4242\n").only_once());
    auto r = sb_.run(octo_app_enroll_args());
    // A failed ASSERT inside this helper only returns from enroll(). The calling test keeps
    // running, with the failure recorded.
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  void signed_in() { gh_.answer(gh_call("auth status").stdout_text("Logged in to github.com\n")); }

  Sandbox sb_;
  GhStandin gh_;
};

// Signed out and without --repo, `up` still exits 0: gh's state becomes one line of the report,
// not an error.
TEST_F(UpE2E, FreshMachineWithoutRepoMakesPrivateDirsAndIsReadyEvenSignedOut) {
  gh_.answer(gh_call("auth status").stderr_text("You are not logged into any GitHub hosts.\n").exit(1));
  auto r = sb_.run({"up"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto lines = split_lines(r.out);
  // Nine lines: four directory lines, the gh line, three agent lines and the ready line.
  ASSERT_EQ(lines.size(), 9u) << r.out;
  const char* dirs[] = {"maintenance", "maintenance-claims", "maintenance-evidence", "maintenance-work"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(lines[i], "dir " + (sb_.data_home() / dirs[i]).string() + " (0700)");
    EXPECT_EQ(file_mode(sb_.data_home() / dirs[i]), 0700u) << dirs[i];
  }
  // The data home itself is made private too, not only the four directories inside it.
  EXPECT_EQ(file_mode(sb_.data_home()), 0700u);
  EXPECT_EQ(lines[4], "gh: NOT authenticated (run `gh auth login`)");
  EXPECT_EQ(lines[5], "Claude: found (" + (fixtures_dir() / "bin" / "agent-standin").string() + ")");
  // What the Codex and OpenCode lines say depends on the machine, so only their prefixes are
  // checked.
  EXPECT_EQ(lines[6].rfind("Codex: ", 0), 0u) << lines[6];
  EXPECT_EQ(lines[7].rfind("OpenCode: ", 0), 0u) << lines[7];
  EXPECT_EQ(lines[8], "ready: " + sb_.data_home().string() + " (settings: `quillhart config show`)");
}

TEST_F(UpE2E, EnrolledRepositoryIsReady) {
  enroll();
  signed_in();
  // A second id answer for `up` itself, matching the 4242 pinned at enrollment.
  gh_.answer(gh_call("api repos/octo/app --jq .id").stdout_text("4242\n"));
  auto r = sb_.run({"up", "--repo", "octo/app"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto lines = split_lines(r.out);
  ASSERT_GE(lines.size(), 2u);
  // The enrollment summary is the line just before "ready:". Its revision varies from run to run,
  // so only the prefix and the command and test counts at the end are pinned.
  const std::string summary(lines[lines.size() - 2]);
  EXPECT_EQ(summary.rfind("enrollment: " + enrollment().string() + " ok (revision enroll-", 0), 0u) << r.out;
  EXPECT_TRUE(summary.ends_with(", 1 command(s), 1 regression test(s))")) << r.out;
  EXPECT_EQ(lines.back(), "ready: " + sb_.data_home().string() + " (settings: `quillhart config show`)");
}

// Each case breaks one thing of a sound set-up and names the error it gives.
struct UpRefusal {
  // Used as the test name suffix by INSTANTIATE_TEST_SUITE_P.
  const char* name;
  // Runs after enroll(), so it starts from a sound enrollment and breaks one thing in it or in
  // gh's answers.
  void (*arrange)(const Sandbox& sb, GhStandin& gh, const fs::path& enrollment);
  // Full argument list passed to the binary.
  std::vector<std::string> args;
  std::string error;  // after "quillhart: "; "{dir}" stands for the enrollment directory
};

// A signed-in gh whose id lookup matches the pinned 4242, so a case built on it fails only through
// what it breaks besides.
void up_sound_gh(const Sandbox&, GhStandin& gh, const fs::path&) {
  gh.answer(gh_call("auth status").stdout_text("ok\n"));
  gh.answer(gh_call("api repos/octo/app --jq .id").stdout_text("4242\n"));
}

// One parameter row per refusal. Each row gets a fresh fixture and its own enrollment.
const UpRefusal kUpRefusals[] = {
    {"SignedOutWithRepo",
     [](const Sandbox&, GhStandin& gh, const fs::path&) { gh.answer(gh_call("auth status").exit(1)); },
     {"up", "--repo", "octo/app"},
     "gh auth login is required before verifying --repo"},
    {"NotEnrolled",
     [](const Sandbox& sb, GhStandin& gh, const fs::path& dir) {
       up_sound_gh(sb, gh, dir);
       // With gh sound, deleting the whole enrollment leaves the missing policy.json as the only
       // fault. The message carries both the hint and the underlying open error.
       fs::remove_all(dir);
     },
     {"up", "--repo", "octo/app"},
     "octo/app is not enrolled: cannot read {dir}/policy.json; run `quillhart maint enroll --repo octo/app …` first: "
     "could not open {dir}/policy.json: No such file or directory"},
    {"IdWithPlusSign",
     [](const Sandbox&, GhStandin& gh, const fs::path&) {
       gh.answer(gh_call("auth status").stdout_text("ok\n"));
       // The expected message reports "+4242" as given and refuses it. The id text is not taken to
       // mean the pinned 4242.
       gh.answer(gh_call("api repos/octo/app --jq .id").stdout_text("+4242\n"));
     },
     {"up", "--repo", "octo/app"},
     "GitHub says octo/app is repository +4242, but the policy pins 4242; it was recreated or renamed, so re-enroll "
     "with --force"},
    {"IdLookupFails",
     [](const Sandbox&, GhStandin& gh, const fs::path&) {
       gh.answer(gh_call("auth status").stdout_text("ok\n"));
       // When the lookup fails, gh's standard error, trimmed of its newline, becomes the tail of
       // the message.
       gh.answer(gh_call("api repos/octo/app --jq .id").stderr_text("HTTP 404: Not Found\n").exit(1));
     },
     {"up", "--repo", "octo/app"},
     "gh api repos/octo/app failed: HTTP 404: Not Found"},
    // gh's lines stay lines, each shown safely.
    {"IdLookupFailsInLines",
     [](const Sandbox&, GhStandin& gh, const fs::path&) {
       gh.answer(gh_call("auth status").stdout_text("ok\n"));
       gh.answer(gh_call("api repos/octo/app --jq .id")
                     .stderr_text("error connecting to api.github.com\r\n\x1b[2Jcheck your internet connection\n")
                     .exit(1));
     },
     {"up", "--repo", "octo/app"},
     "gh api repos/octo/app failed: error connecting to api.github.com\n\\u{1b}[2Jcheck your internet connection"},
    {"BadRepoName", up_sound_gh, {"up", "--repo", "octo"}, ""},
    {"IntakeMissingField",
     [](const Sandbox& sb, GhStandin& gh, const fs::path& dir) {
       up_sound_gh(sb, gh, dir);
       // intake.json holds regressionTestPaths but no acceptanceCriteria, so parsing names the
       // missing field.
       sb.dir().write("qh-home/maintenance/octo--app/intake.json", R"({"regressionTestPaths":["tests/test_bug.py"]})");
     },
     {"up", "--repo", "octo/app"},
     "{dir}/intake.json is invalid; fix it, or re-enroll with `quillhart maint enroll --repo octo/app --force …`: "
     "missing field `acceptanceCriteria`"},
    {"StateDirIsALink",
     [](const Sandbox& sb, GhStandin& gh, const fs::path& dir) {
       up_sound_gh(sb, gh, dir);
       fs::create_directory(sb.work() / "elsewhere");
       // The state check runs even without --repo: a symlink in place of maintenance-work is
       // refused although it leads to a real directory.
       fs::create_directory_symlink(sb.work() / "elsewhere", sb.data_home() / "maintenance-work");
     },
     {"up"},
     "{home}/maintenance-work is a symlink; Quillhart state directories must be real directories"},
};

// Parameterised form of UpE2E, so each refusal row gets its own Sandbox and GhStandin.
class UpRefusalE2E : public UpE2E, public ::testing::WithParamInterface<UpRefusal> {};

TEST_P(UpRefusalE2E, FailsWithItsMessage) {
  enroll();
  GetParam().arrange(sb_, gh_, enrollment());
  auto r = sb_.run(GetParam().args);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  std::string want = GetParam().error;
  // An empty error pins only the prefix. The text after "--repo octo: " comes from the
  // repository-name parsing and is left open.
  if (want.empty()) {
    EXPECT_EQ(r.err.rfind("quillhart: --repo octo: ", 0), 0u) << r.err;
    return;
  }
  // Expands the placeholders. find() restarts from the front after each replace, so every
  // occurrence is expanded; NotEnrolled, for example, has "{dir}" twice.
  for (auto [key, value] : {std::pair<std::string, std::string>{"{dir}", enrollment().string()},
                            {"{home}", sb_.data_home().string()}}) {
    for (size_t at = want.find(key); at != std::string::npos; at = want.find(key)) want.replace(at, key.size(), value);
  }
  // Standard error must be exactly one line: "quillhart: " plus the message.
  EXPECT_EQ(r.err, "quillhart: " + want + "\n");
  // A refusal must end the command before the closing ready line.
  EXPECT_EQ(r.out.find("ready:"), std::string::npos) << r.out;
}

// Names each instance after its row, e.g. Cases/UpRefusalE2E.FailsWithItsMessage/NotEnrolled.
INSTANTIATE_TEST_SUITE_P(Cases, UpRefusalE2E, ::testing::ValuesIn(kUpRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// A policy whose command program is a directory is refused by name, even with gh and the
// enrollment otherwise sound.
TEST_F(UpE2E, PolicyProgramThatIsADirectoryIsNamed) {
  enroll();
  signed_in();
  gh_.answer(gh_call("api repos/octo/app --jq .id").stdout_text("4242\n"));
  // Edits the enrolled policy.json as text, so the rest of the file stays as enrollment wrote it.
  std::string policy = read_all(enrollment() / "policy.json");
  const size_t at = policy.find("\"program\": \"");
  ASSERT_NE(at, std::string::npos) << policy;
  // 12 is the length of `"program": "` (quote, seven letters, quote, colon, space, quote), so
  // start is the first character of the value and end is its closing quote.
  const size_t start = at + 12;
  const size_t end = policy.find('"', start);
  // Puts the sandbox work directory in place of the program: it exists but is not an executable
  // file.
  policy.replace(start, end - start, sb_.work().string());
  // write() takes a path relative to the sandbox directory, so this overwrites the same
  // policy.json that was just read.
  sb_.dir().write("qh-home/maintenance/octo--app/policy.json", policy);
  auto r = sb_.run({"up", "--repo", "octo/app"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "quillhart: policy command `reproduce` runs " + sb_.work().string() +
                       ", which is not an executable file here; install it or re-enroll with `quillhart maint enroll "
                       "--repo octo/app --force …`\n");
}

}  // namespace
}  // namespace qh::test
