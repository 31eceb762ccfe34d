// `quillhart steer` against a real daemon of the built binary: stand-in
// claude sessions on pseudo-terminals, follow-ups queued for them, delivered
// into their terminals, and the refusals along the way. Every test ends with
// its daemon and the sessions' programs gone.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon/protocol/daemon_client.h"
#include "daemon/protocol/session_prefix.h"
#include "steering/steering_queue.h"
#include "support/agent_sessions.h"
#include "support/daemon_sandbox.h"
#include "support/pty_sessions.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The bracketed-paste markers that wrap each delivered message. The end marker is followed by a
// carriage return, which submits the pasted text at the prompt.
const std::string kPasteStart = "\x1b[200~";
const std::string kPasteEnd = "\x1b[201~\r";

// Each test owns one DaemonSandbox, held in an optional. TearDown can then destroy it explicitly
// and check afterwards that its daemon process is gone.
class SteerDaemon : public ::testing::Test {
 protected:
  // Stand-in claude, interactive, running `script` (";"-separated lines) as
  // it starts; its store under the sandbox.
  void SetUp() override { d.emplace(); }

  void TearDown() override {
    // The pid must be read before reset, because the sandbox no longer exists afterwards.
    const pid_t pid = d->daemon_pid();
    d.reset();
    if (pid > 0) {
      // Allows up to 10 s for the daemon to exit once its sandbox is destroyed. A pid of 0 or less
      // means no daemon was started, so there is nothing to wait for.
      EXPECT_TRUE(wait_for([&] { return !process_alive(pid); }, 10s)) << "daemon " << pid << " still runs";
    }
  }

  Sandbox& sb() { return d->sb(); }

  void start_with_claude(const std::string& script) {
    // Set before d->start(), so the daemon launched next, and the agents it starts, see the
    // sandbox's claude store.
    sb().env["CLAUDE_CONFIG_DIR"] = (sb().dir() / "claude").string();
    std::map<std::string, std::string> vars = {{"STANDIN_MODE", "interactive"}};
    // An empty script leaves STANDIN_SCRIPT unset rather than set to an empty string.
    if (!script.empty()) vars["STANDIN_SCRIPT"] = script;
    install_standin_program(sb(), "claude", vars);
    d->start();
  }

  // A new claude session in `cwd` (the work directory by default), its
  // stand-in started.
  std::string new_claude(std::optional<fs::path> cwd = std::nullopt) {
    std::vector<std::string> args = {"claude"};
    // --cwd is passed only when a directory is given. Otherwise the session starts in the daemon's
    // default directory.
    if (cwd) args.insert(args.end(), {"--cwd", cwd->string()});
    const std::string id = d->new_session(args);
    // Waits for the program's ready line, so nothing is typed or delivered before it reads its
    // terminal.
    EXPECT_TRUE(d->wait_output(id, "ready")) << d->dump(id);
    return id;
  }

  // Types into the session as its terminal's user would.
  void type(const std::string& id, const std::string& bytes) {
    // Opens a fresh client for each call. The bytes go through the daemon's input path, not
    // through steer.
    DaemonClient client = d->connect();
    ASSERT_TRUE(daemon_send_input_timed(client, id, bytes).ok());
  }

  // Queues a follow-up; its message id.
  std::string send(const std::string& session, const std::string& text) {
    RunResult r = d->run({"steer", "send", session, text});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string id, queued_session, deliver_session, deliver_id;
    // The reply must name the given session twice and repeat the 36-character message id in its
    // deliver hint. A short id passed in must therefore be echoed back unchanged in both places.
    if (!RE2::FullMatch(r.out,
                        "queued ([0-9a-f-]{36}) for daemon session (.*); use quillhart steer deliver (.*) "
                        "([0-9a-f-]{36}) at the agent prompt\n",
                        &id, &queued_session, &deliver_session, &deliver_id)) {
      ADD_FAILURE() << r.out;
      // On a mismatch this returns an empty id, so later lookups fail with a message instead of
      // matching anything.
      return {};
    }
    EXPECT_EQ(queued_session, session);
    EXPECT_EQ(deliver_session, session);
    EXPECT_EQ(deliver_id, id);
    return id;
  }

  std::vector<SteeringItem> queue() {
    // Reads the work directory's queue file through the library, without the daemon. This still
    // works after the daemon has stopped, which the last test relies on.
    auto items = steering_queue_list(sb().work(), std::nullopt);
    EXPECT_TRUE(items.ok()) << items.error().to_string();
    return items.ok() ? *items : std::vector<SteeringItem>{};
  }

  // A linear search by message id. A missing id records a test failure and returns a default-built
  // item.
  SteeringItem item(const std::string& id) {
    for (const SteeringItem& i : queue()) {
      if (i.id == id) return i;
    }
    ADD_FAILURE() << "no message " << id;
    return {};
  }

  // Waits until `file` holds exactly `bytes`.
  static bool captured(const fs::path& file, const std::string& bytes) {
    // Polls for up to 20 s, because the paste reaches the terminal and the capture file only after
    // the deliver command has returned.
    return wait_for([&] { return fs::exists(file) && read_all(file) == bytes; }, 20s);
  }

  std::optional<DaemonSandbox> d;
};

TEST_F(SteerDaemon, DeliveryTypesExactlyTheBracketedPasteIntoTheSession) {
  const fs::path capture = sb().dir() / "typed";
  start_with_claude(":save;:capture " + capture.string());
  const std::string session = new_claude();
  // Delivery is only meaningful once the program is recording its input, hence the wait for its
  // "capturing" line.
  ASSERT_TRUE(d->wait_output(session, "capturing")) << d->dump(session);

  // The short id `daemon ls` shows names the session as well as the full one.
  const std::string text = "now run\tthe tests\nthen commit";
  const std::string id = send(session_short_id(session), text);
  const std::string other = send(session, "and push");

  RunResult ls = d->run({"steer", "ls", "--session", session});
  EXPECT_EQ(ls.exit_code, 0) << ls.err;
  const std::string identity = item(id).session;
  // Each ls row shows the id, the state, the session identity stored on the item (not the daemon
  // id) and then the text.
  EXPECT_NE(ls.out.find("  " + id + "  Queued  " + identity + ": " + text + "\n"), std::string::npos) << ls.out;
  // Messages are listed in the order they were queued.
  EXPECT_LT(ls.out.find(id), ls.out.find(other)) << ls.out;

  RunResult deliver = d->run({"steer", "deliver", session, id});
  EXPECT_EQ(deliver.exit_code, 0) << deliver.err;
  EXPECT_EQ(deliver.out, id + ": Sent\n");
  // Exactly one paste arrives: start marker, the text, then end marker and carriage return, with
  // nothing else.
  EXPECT_TRUE(captured(capture, kPasteStart + text + kPasteEnd)) << read_all(capture);
  const SteeringItem sent = item(id);
  EXPECT_EQ(sent.state, DeliveryState::Sent);
  // One delivery counts one attempt and stamps sent_at.
  EXPECT_EQ(sent.attempts, 1u);
  EXPECT_TRUE(sent.sent_at.has_value());
  // Delivering one message leaves the other queued. Deliver sends only the id it is given.
  EXPECT_EQ(item(other).state, DeliveryState::Queued);

  // Sent once: a second delivery is refused and types nothing more.
  RunResult again = d->run({"steer", "deliver", session, id});
  // The refusal exits 1 and types nothing: the capture check below still finds only two pastes.
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err,
            "quillhart: Message was already sent or delivery is uncertain; check the conversation before explicitly "
            "retrying\n");
  // A short id works for deliver too, and the second paste lands after the first in the capture
  // file.
  RunResult next = d->run({"steer", "deliver", session_short_id(session), other});
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_TRUE(captured(capture, kPasteStart + text + kPasteEnd + kPasteStart + "and push" + kPasteEnd))
      << read_all(capture);
}

TEST_F(SteerDaemon, AStoppedAgentFailsTheMessageUntilItsConversationIsResumed) {
  const fs::path capture = sb().dir() / "typed";
  start_with_claude(":save;:capture " + capture.string());
  const std::string first = new_claude();
  ASSERT_TRUE(d->wait_output(first, "capturing")) << d->dump(first);
  const std::string id = send(first, "carry on");

  RunResult kill = d->run({"daemon", "kill", first});
  ASSERT_EQ(kill.exit_code, 0) << kill.err;
  // Delivers only once the daemon reports the session stopped, so the refusal comes from that
  // state and not from a race with the kill.
  ASSERT_TRUE(wait_for([&] { return d->info(first).state == SessionState::stopped(); }, 10s));
  RunResult failed = d->run({"steer", "deliver", first, id});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out,
            id + ": Failed \xE2\x80\x94 Agent is not running; resume this exact conversation before sending\n");
  EXPECT_EQ(failed.err, "quillhart: Delivery was not acknowledged; inspect its persisted status before retrying\n");
  // A Failed message is also reported on stderr as not acknowledged, with exit 1.
  EXPECT_EQ(item(id).state, DeliveryState::Failed);
  // It failed before anything was typed, so attempts stays 0.
  EXPECT_EQ(item(id).attempts, 0u);

  // A new session resumes the same native conversation, so it reaches the
  // same queue under its own daemon id.
  const std::string second = new_claude();
  ASSERT_TRUE(d->wait_output(second, "capturing")) << d->dump(second);
  // Delivering a Failed message needs no retry flag, unlike an uncertain one.
  RunResult sent = d->run({"steer", "deliver", second, id});
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(sent.out, id + ": Sent\n");
  EXPECT_TRUE(captured(capture, kPasteStart + "carry on" + kPasteEnd)) << read_all(capture);
  EXPECT_EQ(item(id).attempts, 1u);
  // A successful delivery clears the error recorded by the earlier failure.
  EXPECT_FALSE(item(id).error.has_value());
}

TEST_F(SteerDaemon, ReordersWithinTheSessionAndRetriesAnUncertainDeliveryOnlyWhenAsked) {
  const fs::path capture = sb().dir() / "typed";
  start_with_claude(":save;:capture " + capture.string());
  const std::string session = new_claude();
  ASSERT_TRUE(d->wait_output(session, "capturing")) << d->dump(session);
  const std::string a = send(session, "first");
  const std::string b = send(session, "second");
  const std::string c = send(session, "third");

  // Position 0 is the front of this session's queue. a and b keep their relative order behind c.
  RunResult moved = d->run({"steer", "reorder", session_short_id(session), c, "0"});
  EXPECT_EQ(moved.exit_code, 0) << moved.err;
  EXPECT_EQ(moved.out, "moved " + c + " to position 0 in session " + session_short_id(session) + "\n");
  std::vector<std::string> order;
  for (const SteeringItem& i : queue()) order.push_back(i.id);
  EXPECT_EQ(order, (std::vector<std::string>{c, a, b}));

  // A sender that stopped between marking the message sending and hearing
  // back: the next reader finds it uncertain.
  {
    // Works under the queue lock through the library itself. It leaves a in Sending with one
    // attempt, as a sender interrupted mid-delivery would.
    auto lock = steering_queue_lock(sb().work());
    ASSERT_TRUE(lock.ok());
    auto items = steering_queue_load(*lock);
    ASSERT_TRUE(items.ok());
    for (SteeringItem& i : *items) {
      if (i.id == a) {
        i.state = DeliveryState::Sending;
        i.attempts = 1;
      }
    }
    ASSERT_TRUE(steering_queue_save(*lock, *items).ok());
  }
  RunResult ls = d->run({"steer", "ls"});
  EXPECT_NE(ls.out.find(a + "  Uncertain  "), std::string::npos) << ls.out;
  // The error is stored on the item, so a plain read of the queue sees it too.
  EXPECT_EQ(item(a).error, "Sender stopped before recording acknowledgement. Check the agent conversation before "
                           "retrying.");

  RunResult plain = d->run({"steer", "deliver", session, a});
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_EQ(plain.err,
            "quillhart: Message was already sent or delivery is uncertain; check the conversation before explicitly "
            "retrying\n");
  // Only --retry-uncertain resends an uncertain message, and it counts a second attempt.
  RunResult retried = d->run({"steer", "deliver", session, a, "--retry-uncertain"});
  EXPECT_EQ(retried.exit_code, 0) << retried.err;
  EXPECT_EQ(retried.out, a + ": Sent\n");
  EXPECT_EQ(item(a).attempts, 2u);
  // The capture holds just one paste of "first", because the plain deliver above typed nothing.
  EXPECT_TRUE(captured(capture, kPasteStart + "first" + kPasteEnd)) << read_all(capture);
}

TEST_F(SteerDaemon, RefusesWhatItCannotQueueAndQueuesNothing) {
  // There is no start script, so a session saves only when :save is typed, and the quiet session
  // never does.
  start_with_claude("");
  const std::string saved = new_claude();
  type(saved, ":save\r");
  ASSERT_TRUE(d->wait_output(saved, "saved "));
  const fs::path elsewhere = sb().dir() / "elsewhere";
  const fs::path quiet = sb().dir() / "quiet";
  fs::create_directories(elsewhere);
  fs::create_directories(quiet);
  const std::string foreign = new_claude(elsewhere);
  type(foreign, ":save\r");
  ASSERT_TRUE(d->wait_output(foreign, "saved "));
  const std::string unsaved = new_claude(quiet);
  // A session started with no agent arguments, so it has no provider binding.
  const std::string shell = d->new_session();

  struct SteerDaemonCase {
    std::string name;
    std::string session;
    std::string text;
    std::string err;
  };
  // Each case must exit 1 with nothing on stdout and exactly this message. The empty prefix
  // matches all four sessions made above, which is why its message starts with a blank. 65537
  // bytes is one over the limit, and whitespace alone is refused like empty text.
  const std::vector<SteerDaemonCase> cases = {
      {"unknown session", "zz", "hello", "no daemon session matches zz"},
      {"ambiguous prefix", "", "hello", " matches 4 sessions; use more characters"},
      {"shell session", shell, "hello", "This session has no provider binding"},
      {"agent saved nothing yet", unsaved, "hello",
       "claude has not persisted an identifiable session for this terminal yet; send a task and wait for it to "
       "save before handing off"},
      {"another workspace", foreign, "hello", "Session belongs to another workspace"},
      {"text too long", saved, std::string(65537, 'x'), "A message must contain 1\xE2\x80\x93" "65536 bytes"},
      {"blank text", saved, " \n\t ", "A message must contain 1\xE2\x80\x93" "65536 bytes"},
      {"escape", saved, "go\x1b[2J", "Steering messages cannot contain terminal control characters"},
      {"carriage return", saved, "go\r", "Steering messages cannot contain terminal control characters"},
  };
  for (const SteerDaemonCase& c : cases) {
    RunResult r = d->run({"steer", "send", c.session, c.text});
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "quillhart: " + c.err + "\n") << c.name;
  }
  // None of the refused sends left anything in the queue.
  EXPECT_TRUE(queue().empty());

  // The largest text is taken; a queue file over 8 MiB stops everything
  // before the daemon is asked and is left as it was.
  send(saved, std::string(65536, 'y'));
  // Exactly 65536 bytes is accepted and queued.
  EXPECT_EQ(queue().size(), 1u);
  // One byte over 8 MiB, filled with blanks. Its size alone triggers the refusal below.
  const std::string big = std::string(8 * 1024 * 1024 + 1, ' ');
  sb().dir().write("work/.quillhart/steering.json", big);
  RunResult over = d->run({"steer", "send", saved, "hello"});
  EXPECT_EQ(over.exit_code, 1);
  EXPECT_EQ(over.err, "quillhart: Steering queue exceeds 8 MiB; archive its completed history before retrying\n");
  // The oversized file is left byte for byte as written.
  EXPECT_EQ(read_all(sb().work() / ".quillhart" / "steering.json"), big);
}

TEST_F(SteerDaemon, WithTheDaemonStoppedOnlyTheQueueItselfAnswers) {
  start_with_claude(":save");
  const std::string session = new_claude();
  ASSERT_TRUE(d->wait_output(session, "saved "));
  const std::string id = send(session, "hello");
  // The pid is taken while the daemon runs, so its exit can be awaited after the stop.
  const pid_t daemon = d->daemon_pid();
  RunResult stop = d->run({"daemon", "stop"});
  ASSERT_EQ(stop.exit_code, 0) << stop.err;
  ASSERT_TRUE(wait_for([&] { return !process_alive(daemon); }, 10s));

  const std::string not_running = "quillhart: quillhart daemon is not running\n";
  // Commands that go through the daemon. Each fails with the same not-running message.
  const std::vector<std::vector<std::string>> need_daemon = {
      {"steer", "send", session, "more"},
      {"steer", "deliver", session, id},
      {"steer", "ls", "--session", session},
      {"steer", "reorder", session, id, "0"},
  };
  for (const auto& args : need_daemon) {
    RunResult r = d->run(args);
    EXPECT_EQ(r.exit_code, 1) << args[1];
    EXPECT_EQ(r.err, not_running) << args[1];
  }
  // The failed commands changed nothing in the stored queue.
  EXPECT_EQ(item(id).state, DeliveryState::Queued);
  EXPECT_EQ(item(id).attempts, 0u);

  // An unfiltered ls, and cancel, both work from the queue file alone.
  RunResult ls = d->run({"steer", "ls"});
  EXPECT_EQ(ls.exit_code, 0) << ls.err;
  EXPECT_NE(ls.out.find(id + "  Queued  "), std::string::npos) << ls.out;
  RunResult cancel = d->run({"steer", "cancel", id});
  EXPECT_EQ(cancel.out, "cancelled " + id + "\n");
  EXPECT_TRUE(queue().empty());
}

}  // namespace
}  // namespace qh::test
