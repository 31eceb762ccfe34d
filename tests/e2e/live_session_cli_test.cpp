// `policy`, `profile`, `cost-cap` and `steer` through the real binary; steer
// against a stand-in daemon on a real Unix socket.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <string>

#include "checkpoint/checkpoint.h"
#include "core/random.h"
#include "daemon/protocol/daemon_paths.h"
#include "support/daemon_standin.h"
#include "support/run_binary.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSession = "0b7f7c2e-4f0a-4d7e-8a51-9c3d2e1f0a6b";

// Saving an order keeps each agent once, at its first place: the reply echoes claude,codex,claude
// as given, while the file and a later show hold claude,codex. The file gets mode 0600, and a mode
// value spelled Auto makes it corrupt.
TEST(PolicyCli, ShowModeOrderAndTest) {
  Sandbox sb;
  auto order = sb.run({"policy", "order", "claude,codex,claude"});
  EXPECT_EQ(order.exit_code, 0) << order.err;
  EXPECT_EQ(order.out, "mode: suggest\norder: claude,codex,claude\nskip_busy: true\n");
  EXPECT_EQ(read_all(sb.data_home() / "policy.toml"),
            "mode = \"suggest\"\norder = [\"claude\", \"codex\"]\nskip_busy = true\n");
  EXPECT_EQ(file_mode(sb.data_home() / "policy.toml"), 0600u);
  auto show = sb.run({"policy", "show"});
  EXPECT_EQ(show.out, "mode: suggest\norder: claude,codex\nskip_busy: true\nglobal policy: " +
                          (sb.data_home() / "policy.toml").string() + "\nproject policy: " +
                          (sb.work() / ".quillhart" / "policy.toml").string() + "\n");
  // Neither agent is installed in the sandbox, so both are skipped and no agent is left to
  // continue in.
  auto test = sb.run({"policy", "test"});
  EXPECT_EQ(test.exit_code, 0) << test.err;
  EXPECT_EQ(test.out, "mode: suggest\n  claude: skip (not installed)\n  codex: skip (not installed)\n"
                      "would continue in: <none \xE2\x80\x94 no eligible agent>\n");
  sb.dir().write("qh-home/policy.toml", "mode = \"Auto\"\n");
  auto corrupt = sb.run({"policy", "show"});
  EXPECT_EQ(corrupt.exit_code, 1);
  // Only the prefix up to the path is pinned; the parse reason after it is not.
  EXPECT_EQ(corrupt.err.rfind("quillhart: corrupt policy file at " + (sb.data_home() / "policy.toml").string() + ": ",
                              0),
            0u)
      << corrupt.err;
}

// The profile lands in the work folder's .quillhart with mode 0600, ls prints name, agent, a dash
// column, args and env names, and removing it twice is not an error.
TEST(ProfileCli, AddListRemove) {
  Sandbox sb;
  auto add = sb.run({"profile", "add", "work", "--agent", "codex", "--arg=--yes", "--env", "API_TOKEN"});
  EXPECT_EQ(add.exit_code, 0) << add.err;
  EXPECT_EQ(add.out, "Saved profile work\n");
  EXPECT_EQ(file_mode(sb.work() / ".quillhart" / "profiles.json"), 0600u);
  auto ls = sb.run({"profile", "ls"});
  EXPECT_EQ(ls.out, "work             codex     -                        args=[--yes] env=[API_TOKEN]\n");
  // API_TOKEN is cleared from the child's environment so the refusal does not depend on the shell
  // the tests run in.
  RunOptions o;
  o.args = {"profile", "run", "work"};
  o.unset_env = {"API_TOKEN"};
  auto run = sb.run(o);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "quillhart: profile work needs environment variable(s) not set in this shell: API_TOKEN\n");
  auto rm = sb.run({"profile", "rm", "work"});
  EXPECT_EQ(rm.out, "Removed profile work\n");
  auto again = sb.run({"profile", "rm", "work"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, "No such profile: work\n");
}

// Defaults are $15 per session and $40 per day; setting only --day leaves the session cap alone
// and prints 25.5 as $25.50, one cent over $100,000 is refused, and so is a set with neither flag.
TEST(CostCapCli, GetSetAndResumeWithoutARecord) {
  Sandbox sb;
  auto get = sb.run({"cost-cap", "get"});
  EXPECT_EQ(get.out, "session cap: $15.00\nday cap:     $40.00\n");
  auto set = sb.run({"cost-cap", "set", "--day", "25.5"});
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out, "session cap: $15.00\nday cap:     $25.50\n");
  auto refused = sb.run({"cost-cap", "set", "--session", "100000.01"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "quillhart: cap must be at most $100,000\n");
  auto none = sb.run({"cost-cap", "set"});
  EXPECT_EQ(none.err, "quillhart: provide --session and/or --day\n");
  auto resume = sb.run({"cost-cap", "resume", "nope"});
  EXPECT_EQ(resume.exit_code, 1);
  EXPECT_EQ(resume.err, "quillhart: no cost-cap pause is recorded for this session\n");
}

// A daemon session running claude in the sandbox's work directory, its
// native conversation known.
DaemonStandin::Options daemon_with_session(const Sandbox& sb, DaemonStandin::InputReply input) {
  // The binding's origin names native conversation native-7 in the work folder; the steer ls check
  // derives its expected label from that same id.
  ProviderSessionBindingSnapshot b;
  b.token = uuid_v4();
  b.agent = AgentKind::Claude;
  b.binary_path = "/usr/local/bin/claude";
  b.config_dir = (sb.dir() / "claude").string();
  b.version = "2.1.0";
  b.cwd = sb.work();
  SessionRef ref;
  ref.id = "native-7";
  ref.cwd = sb.work();
  ref.native_path = (sb.dir() / "claude" / "native-7.jsonl").string();
  b.origin = ExactOrigin{ref};
  DaemonStandin::Options o;
  o.binding = b;
  o.sessions = {daemon_session(kSession, AgentKind::Claude, sb.work())};
  o.input = input;
  return o;
}

TEST(SteerCli, SendThenDeliverWritesExactlyTheBracketedPaste) {
  Sandbox sb;
  DaemonStandin daemon(daemon_paths_in(sb.data_home()), daemon_with_session(sb, DaemonStandin::InputReply::Ok));
  auto send = sb.run({"steer", "send", kSession, "now run\tthe tests\nplease"});
  ASSERT_EQ(send.exit_code, 0) << send.err;
  std::string id, session, deliver_session, deliver_id;
  // The reply must carry the queued id and a ready deliver command, whose id has to be the queued
  // one.
  ASSERT_TRUE(RE2::FullMatch(send.out,
                             "queued ([0-9a-f-]{36}) for daemon session (\\S+); use quillhart steer deliver (\\S+) "
                             "([0-9a-f-]{36}) at the agent prompt\n",
                             &id, &session, &deliver_session, &deliver_id))
      << send.out;
  EXPECT_EQ(deliver_id, id);

  auto ls = sb.run({"steer", "ls", "--session", kSession});
  EXPECT_EQ(ls.exit_code, 0) << ls.err;
  const std::string identity = *checkpoint_identity_for_session(sb.work(), AgentKind::Claude, "native-7");
  // The listing shows the message raw, tab and newline included, labelled by the checkpoint
  // identity of the native conversation.
  EXPECT_NE(ls.out.find(id + "  Queued  " + identity + ": now run\tthe tests\nplease\n"), std::string::npos)
      << ls.out;

  auto deliver = sb.run({"steer", "deliver", kSession, id});
  EXPECT_EQ(deliver.exit_code, 0) << deliver.err;
  EXPECT_EQ(deliver.out, id + ": Sent\n");
  // Exactly one write reaches the daemon: the text wrapped in the bracketed-paste markers ESC[200~
  // and ESC[201~, then a carriage return.
  EXPECT_EQ(daemon.inputs(), (std::vector<std::string>{"\x1b[200~now run\tthe tests\nplease\x1b[201~\r"}));
}

TEST(SteerCli, AnUnacknowledgedDeliveryFailsAndSaysWhy) {
  Sandbox sb;
  DaemonStandin daemon(daemon_paths_in(sb.data_home()), daemon_with_session(sb, DaemonStandin::InputReply::Error));
  auto send = sb.run({"steer", "send", kSession, "hello"});
  ASSERT_EQ(send.exit_code, 0) << send.err;
  // The reply begins with "queued " (7 characters), so the 36-character id follows it.
  const std::string id = send.out.substr(7, 36);
  auto deliver = sb.run({"steer", "deliver", kSession, id});
  EXPECT_EQ(deliver.exit_code, 1);
  // A refused input is reported as Uncertain on stdout, and stderr asks for the stored status to
  // be checked before any retry.
  EXPECT_EQ(deliver.out, id + ": Uncertain \xE2\x80\x94 input refused\n");
  EXPECT_EQ(deliver.err, "quillhart: Delivery was not acknowledged; inspect its persisted status before retrying\n");
}

// Listing needs no daemon and, with nothing queued, prints nothing and makes no .quillhart folder
// in the work directory; send fails without a daemon, and cancelling an unknown id still exits 0.
TEST(SteerCli, ListingNeedsNoDaemonButSendingDoes) {
  Sandbox sb;
  auto ls = sb.run({"steer", "ls"});
  EXPECT_EQ(ls.exit_code, 0) << ls.err;
  EXPECT_EQ(ls.out, "");
  EXPECT_FALSE(fs::exists(sb.work() / ".quillhart"));
  auto send = sb.run({"steer", "send", kSession, "hello"});
  EXPECT_EQ(send.exit_code, 1);
  EXPECT_EQ(send.err, "quillhart: quillhart daemon is not running\n");
  auto cancel = sb.run({"steer", "cancel", "nope"});
  EXPECT_EQ(cancel.exit_code, 0);
  EXPECT_EQ(cancel.out, "no queued message with id nope\n");
}

}  // namespace
}  // namespace qh::test
