// Output that cannot be written is a failure of the command: a full disk or
// a reader that went away gives status 1 and one line naming the failure,
// while help and version keep status 0.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_binary.h"

namespace qh::test {
namespace {

// A complete handoff receipt, so the ledger commands have one row to print. The prompt hash is 64
// 'a' characters.
std::string receipt_line() {
  return R"({"id":"a","ts":60,"kind":"handoff","status":{"state":"prepared"},"source_agent":"claude",)"
         R"("source_session":"s","target_agent":"codex","workspace":"/w","git_branch":null,"git_head":null,)"
         R"("handoff_path":"/w/.quillhart/handoff.md","prompt_sha256":")" +
         std::string(64, 'a') +
         R"(","fidelity":"full","limitations":[],"redactions":{},"note_present":false,"chain_id":null,"auto":false})"
         "\n";
}

// Wraps a single command line, so kFamilies can list one per command family.
struct Family {
  std::vector<std::string> args;
};

// One command line per family that prints on standard output.
const std::vector<Family> kFamilies = {
    {{"config", "show"}},
    {{"config", "show", "--effective", "--json"}},
    {{"config", "validate"}},
    {{"ledger", "ls"}},
    {{"ledger", "export", "out.jsonl"}},
    {{"usage"}},
};

// Writes to /dev/full fail with ENOSPC. Every family must turn that into status 1 and the single
// line below.
TEST(OutputFailure, AFullDeviceFailsEveryCommandWithOneLine) {
  for (const auto& f : kFamilies) {
    Sandbox sb;
    sb.dir().write("work/.quillhart/ledger.jsonl", receipt_line());
    RunOptions opts;
    opts.args = f.args;
    opts.stdout_file = "/dev/full";
    auto r = sb.run(opts);
    // 1 % size picks the second argument, or the first when there is only one: for {"usage"}, 1 %
    // 1 = 0.
    EXPECT_EQ(r.exit_code, 1) << f.args[0] << " " << f.args[1 % f.args.size()];
    EXPECT_EQ(r.err, "quillhart: write standard output: No space left on device\n") << f.args[0];
  }
}

TEST(OutputFailure, AReaderThatWentAwayFailsInsteadOfKillingTheProcess) {
  Sandbox sb;
  RunOptions opts;
  opts.args = {"config", "show", "--effective"};
  // The reader closes before output is written, so the write fails with EPIPE. A signal of 0 shows
  // SIGPIPE did not end the process.
  opts.stdout_reader_gone = true;
  auto r = sb.run(opts);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "quillhart: write standard output: Broken pipe\n");
}

// Help and version exit 0 even when their output cannot be written.
TEST(OutputFailure, HelpAndVersionKeepStatusZero) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-V"}, {"config", "--help"}}) {
    Sandbox sb;
    RunOptions opts;
    opts.args = args;
    opts.stdout_file = "/dev/full";
    EXPECT_EQ(sb.run(opts).exit_code, 0) << args[0];
  }
}

TEST(OutputFailure, AHandlerErrorIsReportedBeforeTheLostOutput) {
  Sandbox sb;
  // A config the validator rejects, so `config validate` has its own error to report besides the
  // failed write.
  sb.dir().write("qh-home/config.toml", "priority = 3\n");
  RunOptions opts;
  opts.args = {"config", "validate"};
  opts.stdout_file = "/dev/full";
  auto r = sb.run(opts);
  EXPECT_EQ(r.exit_code, 1);
  // The validation error must reach stderr, not only the write failure.
  EXPECT_NE(r.err.find("quillhart: 1 config problem"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qh::test
