#include "steering/steer_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "checkpoint/checkpoint.h"
#include "core/random.h"
#include "daemon/protocol/daemon_paths.h"
#include "steering/steering_queue.h"
#include "support/daemon_standin.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using test::DaemonStandin;

// The daemon's id for the session, distinct from the native id "native-1" that its binding
// carries.
constexpr const char* kSteeredSession = "3f2c7a50-8d1e-4b6a-9c0f-1a2b3c4d5e6f";

class SteerCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(ws()); }

  fs::path ws() const { return tmp / "ws"; }
  fs::path data_home() const { return tmp / "qh"; }

  // Every call makes a new token. cwd defaults to the workspace, and origin decides how the
  // conversation is known.
  ProviderSessionBindingSnapshot binding(BindingOrigin origin, fs::path cwd = {}) const {
    ProviderSessionBindingSnapshot b;
    b.token = uuid_v4();
    b.agent = AgentKind::Claude;
    b.binary_path = "/usr/local/bin/claude";
    b.config_dir = "/home/u/.claude";
    b.version = "2.1.0";
    b.cwd = cwd.empty() ? ws() : cwd;
    b.origin = std::move(origin);
    return b;
  }
  BindingOrigin exact(const std::string& native_id) const {
    SessionRef ref;
    ref.id = native_id;
    ref.cwd = ws();
    ref.native_path = "/home/u/.claude/projects/p/" + native_id + ".jsonl";
    return ExactOrigin{ref};
  }
  // The queue key that Send is expected to store for an exact binding. It is dereferenced on the
  // assumption that the identity can be built.
  std::string identity(const std::string& native_id) const {
    return *checkpoint_identity_for_session(ws(), AgentKind::Claude, native_id);
  }

  // Starts the stand-in daemon: the session running, its binding exact.
  void start_daemon(DaemonStandin::Options o = {}) {
    if (!o.binding) o.binding = binding(exact("native-1"));
    if (o.sessions.empty()) o.sessions = {test::daemon_session(kSteeredSession, AgentKind::Claude, ws())};
    daemon.reset();
    daemon = std::make_unique<DaemonStandin>(daemon_paths_in(data_home()), std::move(o));
  }

  // Both streams are cleared first, so out and err hold only this command's output.
  Status run(SteerCommand cmd) {
    out.str("");
    err.str("");
    CommandContext ctx{out, err, ws(), data_home(), true, {}};
    return steer_command_run(cmd, ctx);
  }

  // Assumes the newly queued item is the last one in the list.
  std::string queue_one(const std::string& text) {
    EXPECT_TRUE(run({SteerCommand::Send{kSteeredSession, text}}).ok()) << err.str();
    auto items = steering_queue_list(ws(), std::nullopt);
    return items->back().id;
  }

  // After recording a failure, returns an empty item so the test can go on.
  SteeringItem item(const std::string& id) {
    auto items = steering_queue_list(ws(), std::nullopt);
    for (auto& i : *items) {
      if (i.id == id) return i;
    }
    ADD_FAILURE() << "no item " << id;
    return {};
  }

  test::TempDir tmp;
  std::unique_ptr<DaemonStandin> daemon;
  std::ostringstream out;
  std::ostringstream err;
};

// The item is keyed by the checkpoint identity, not by the daemon session id. Send makes three
// requests in order: hello, list, resolveBinding.
TEST_F(SteerCommandTest, SendQueuesUnderTheScopedIdentity) {
  start_daemon();
  ASSERT_TRUE(run({SteerCommand::Send{kSteeredSession, "run the tests"}}).ok()) << err.str();
  auto items = steering_queue_list(ws(), std::nullopt);
  ASSERT_EQ(items->size(), 1u);
  const auto& it = items->front();
  EXPECT_EQ(it.session, identity("native-1"));
  EXPECT_EQ(out.str(), "queued " + it.id + " for daemon session " + kSteeredSession + "; use quillhart steer deliver " +
                           kSteeredSession + " " + it.id + " at the agent prompt\n");
  EXPECT_EQ(daemon->requests(), (std::vector<std::string>{"hello", "list", "resolveBinding"}));
}

TEST_F(SteerCommandTest, SendRefusesSessionsItCannotPlace) {
  struct SteerCommandCase {
    const char* name;
    std::optional<ProviderSessionBindingSnapshot> binding;
    std::string error;
  };
  // Fresh and untracked origins in this workspace get the same message. An untracked origin whose
  // cwd is elsewhere gets the workspace message. No binding at all reads as an unknown session.
  // Nothing is queued in any case.
  const std::vector<SteerCommandCase> cases = {
      {"before the first prompt", binding(FreshOrigin{}),
       "Native conversation identity is not available yet; send its first prompt before queueing follow-ups"},
      {"untracked", binding(UntrackedOrigin{"no inventory"}),
       "Native conversation identity is not available yet; send its first prompt before queueing follow-ups"},
      {"another workspace", binding(UntrackedOrigin{"x"}, tmp / "elsewhere"), "Session belongs to another workspace"},
      {"unknown session", std::nullopt, std::string("no daemon session ") + kSteeredSession},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonStandin::Options o;
    o.binding = c.binding;
    if (!c.binding) o.binding.reset();
    daemon.reset();
    o.sessions = {test::daemon_session(kSteeredSession, AgentKind::Claude, ws())};
    daemon = std::make_unique<DaemonStandin>(daemon_paths_in(data_home()), o);
    auto s = run({SteerCommand::Send{kSteeredSession, "hello"}});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().to_string(), c.error);
    EXPECT_TRUE(steering_queue_list(ws(), std::nullopt)->empty());
  }
}

// With no daemon, Send fails before the queue file is even created.
TEST_F(SteerCommandTest, SendWithoutADaemonQueuesNothing) {
  auto s = run({SteerCommand::Send{kSteeredSession, "hello"}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().to_string(), "quillhart daemon is not running");
  EXPECT_FALSE(fs::exists(ws() / ".quillhart" / "steering.json"));
}

// The input wraps the text in bracketed-paste markers ESC[200~ and ESC[201~ and adds a CR, and the
// inner newline is kept. The second Deliver is refused even with the retry flag true, and nothing
// more is written.
TEST_F(SteerCommandTest, DeliverWritesTheBracketedPasteAndMarksItSent) {
  start_daemon();
  const std::string id = queue_one("line one\nline two");
  ASSERT_TRUE(run({SteerCommand::Deliver{kSteeredSession, id, false}}).ok()) << err.str();
  EXPECT_EQ(out.str(), id + ": Sent\n");
  EXPECT_EQ(daemon->inputs(), (std::vector<std::string>{"\x1b[200~line one\nline two\x1b[201~\r"}));
  const auto sent = item(id);
  EXPECT_EQ(sent.state, DeliveryState::Sent);
  EXPECT_EQ(sent.attempts, 1u);
  EXPECT_TRUE(sent.sent_at.has_value());
  // Once sent, it is never sent again.
  auto again = run({SteerCommand::Deliver{kSteeredSession, id, true}});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(),
            "Message was already sent or delivery is uncertain; check the conversation before explicitly retrying");
  EXPECT_EQ(daemon->inputs().size(), 1u);
}

// A stopped agent gives Failed with attempts still 0, because no input was written. Once the
// session runs, a plain Deliver without the retry flag sends it, and attempts becomes 1.
TEST_F(SteerCommandTest, DeliverToAStoppedAgentMarksItFailedThenSendsLater) {
  DaemonStandin::Options o;
  o.sessions = {test::daemon_session(kSteeredSession, AgentKind::Claude, ws(), SessionState::stopped())};
  start_daemon(o);
  const std::string id = queue_one("hello");
  auto s = run({SteerCommand::Deliver{kSteeredSession, id, false}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Delivery was not acknowledged; inspect its persisted status before retrying");
  EXPECT_EQ(out.str(), id + ": Failed \xE2\x80\x94 Agent is not running; resume this exact conversation before sending\n");
  EXPECT_EQ(item(id).attempts, 0u);
  EXPECT_TRUE(daemon->inputs().empty());

  start_daemon();
  ASSERT_TRUE(run({SteerCommand::Deliver{kSteeredSession, id, false}}).ok());
  EXPECT_EQ(item(id).state, DeliveryState::Sent);
  EXPECT_EQ(item(id).attempts, 1u);
}

// An error reply leaves the item Uncertain, and a plain Deliver is refused. Only the explicit
// retry flag sends it again, and attempts becomes 2, counting both writes.
TEST_F(SteerCommandTest, AnUnacknowledgedDeliveryIsUncertainUntilExplicitlyRetried) {
  DaemonStandin::Options o;
  o.input = DaemonStandin::InputReply::Error;
  start_daemon(o);
  const std::string id = queue_one("hello");
  auto s = run({SteerCommand::Deliver{kSteeredSession, id, false}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(out.str(), id + ": Uncertain \xE2\x80\x94 input refused\n");
  auto plain = run({SteerCommand::Deliver{kSteeredSession, id, false}});
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message(),
            "Message was already sent or delivery is uncertain; check the conversation before explicitly retrying");

  start_daemon();
  ASSERT_TRUE(run({SteerCommand::Deliver{kSteeredSession, id, true}}).ok());
  EXPECT_EQ(item(id).state, DeliveryState::Sent);
  EXPECT_EQ(item(id).attempts, 2u);
}

// Against a stalling daemon, Deliver waits at least 4 seconds, then records Uncertain with an
// error that mentions a timeout.
TEST_F(SteerCommandTest, ADaemonThatNeverAcknowledgesTimesOut) {
  DaemonStandin::Options o;
  o.input = DaemonStandin::InputReply::Stall;
  start_daemon(o);
  const std::string id = queue_one("hello");
  const auto started = std::chrono::steady_clock::now();
  auto s = run({SteerCommand::Deliver{kSteeredSession, id, false}});
  ASSERT_FALSE(s.ok());
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  const auto after = item(id);
  EXPECT_EQ(after.state, DeliveryState::Uncertain);
  ASSERT_TRUE(after.error.has_value());
  EXPECT_NE(after.error->find("timed out"), std::string::npos) << *after.error;
}

// An item queued under another session's key is refused.
TEST_F(SteerCommandTest, DeliverOfAnotherSessionsMessage) {
  start_daemon();
  auto other = steering_enqueue_message(ws(), "codex-other", "hello");
  ASSERT_TRUE(other.ok());
  auto s = run({SteerCommand::Deliver{kSteeredSession, other->id, false}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Message does not belong to this session");
}

// Ls with no session needs no daemon and prints the text's newline as it is, while Ls for a
// session fails without one. Edit keeps a failed item's state and error, refuses a sent item and
// rejects a control character. An unknown id still succeeds, with a message saying no such item
// was found. Cancel removes the item, and a second cancel reports that it is gone.
TEST_F(SteerCommandTest, ListsCancelsAndEdits) {
  ASSERT_TRUE(run({SteerCommand::Ls{}}).ok());
  EXPECT_EQ(out.str(), "");
  tmp.write("ws/.quillhart/steering.json",
            R"([{"id":"a","session":"s1","text":"first\nsecond","queuedAt":1772719620,"state":"failed","error":"x"},)"
            R"({"id":"b","session":"s2","text":"t","queuedAt":1772719620,"state":"sent","sentAt":5}])");
  ASSERT_TRUE(run({SteerCommand::Ls{}}).ok());
  EXPECT_EQ(out.str(), "2026-03-05 14:07  a  Failed  s1: first\nsecond\n2026-03-05 14:07  b  Sent  s2: t\n");
  auto ls_session = run({SteerCommand::Ls{std::string(kSteeredSession)}});
  ASSERT_FALSE(ls_session.ok());  // needs the daemon

  ASSERT_TRUE(run({SteerCommand::Edit{"a", "changed"}}).ok());
  EXPECT_EQ(out.str(), "updated a\n");
  EXPECT_EQ(item("a").state, DeliveryState::Failed);
  EXPECT_EQ(item("a").error, std::string("x"));
  EXPECT_EQ(item("a").text, "changed");
  auto edit_sent = run({SteerCommand::Edit{"b", "changed"}});
  ASSERT_FALSE(edit_sent.ok());
  EXPECT_EQ(edit_sent.error().message(), "Only queued or failed messages can be edited");
  auto edit_bad = run({SteerCommand::Edit{"a", "bad\x1b"}});
  ASSERT_FALSE(edit_bad.ok());
  ASSERT_TRUE(run({SteerCommand::Edit{"zz", "x"}}).ok());
  EXPECT_EQ(out.str(), "no queued message with id zz\n");

  ASSERT_TRUE(run({SteerCommand::Cancel{"b"}}).ok());
  EXPECT_EQ(out.str(), "cancelled b\n");
  ASSERT_TRUE(run({SteerCommand::Cancel{"b"}}).ok());
  EXPECT_EQ(out.str(), "no queued message with id b\n");
  EXPECT_EQ(steering_queue_list(ws(), std::nullopt)->size(), 1u);
}

// Only this session's items that are not sent (a, failed c and d) move, and they move within their
// own slots 0, 3 and 4. Moving d to 0 gives d,a,c in those slots, so "dxbac". Moving d to 99 puts
// it last, giving a,c,d, so "axbcd", and the message still says position 99. The sent item b
// cannot be moved, and the order stays the same.
TEST_F(SteerCommandTest, ReorderMovesOnlyWithinTheSessionsPendingItems) {
  start_daemon();
  const std::string mine = identity("native-1");
  tmp.write("ws/.quillhart/steering.json",
            "[" R"({"id":"a","session":")" + mine + R"(","text":"t","queuedAt":1},)" +
                R"({"id":"x","session":"other","text":"t","queuedAt":1},)" +
                R"({"id":"b","session":")" + mine + R"(","text":"t","queuedAt":1,"state":"sent"},)" +
                R"({"id":"c","session":")" + mine + R"(","text":"t","queuedAt":1,"state":"failed"},)" +
                R"({"id":"d","session":")" + mine + R"(","text":"t","queuedAt":1}])");
  auto order = [&] {
    std::string ids;
    const auto items = steering_queue_list(ws(), std::nullopt);
    for (const auto& i : *items) ids += i.id;
    return ids;
  };
  ASSERT_TRUE(run({SteerCommand::Reorder{kSteeredSession, "d", 0}}).ok());
  EXPECT_EQ(out.str(), std::string("moved d to position 0 in session ") + kSteeredSession + "\n");
  EXPECT_EQ(order(), "dxbac");
  ASSERT_TRUE(run({SteerCommand::Reorder{kSteeredSession, "d", 99}}).ok());
  EXPECT_EQ(out.str(), std::string("moved d to position 99 in session ") + kSteeredSession + "\n");
  EXPECT_EQ(order(), "axbcd");
  ASSERT_TRUE(run({SteerCommand::Reorder{kSteeredSession, "b", 0}}).ok());
  EXPECT_EQ(out.str(), std::string("no queued message with id b in session ") + kSteeredSession + "\n");
  EXPECT_EQ(order(), "axbcd");
}

}  // namespace
}  // namespace qh
