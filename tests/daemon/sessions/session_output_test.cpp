// A session's output: the ring and the attached clients get every byte in
// order, limits are caught and recorded, a slow client is dropped, and the
// record is saved at most about once a second.

#include "daemon/sessions/session_output.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "core/fd_io.h"
#include "core/random.h"
#include "daemon/server/attach_writer.h"
#include "daemon/sessions/housekeeping.h"
#include "daemon/sessions/launch_preparation.h"
#include "daemon/protocol/response.h"
#include "daemon/sessions/session_create.h"
#include "daemon/sessions/session_lifecycle.h"
#include "daemon/sessions/session_record.h"
#include "limits/limit_history.h"
#include "support/pty_sessions.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

using namespace std::chrono_literals;

class SessionOutput : public ::testing::Test {
 protected:
  // Both helpers pass the handler's result through `test::created_session` with this registry.
  std::shared_ptr<DaemonSession> create(const SessionSpec& spec, const PreparedSessionLaunch& launch) {
    return test::created_session(*registry, daemon_create_prepared_handler(*registry, spec, launch));
  }
  std::shared_ptr<DaemonSession> create_shell(std::vector<std::string> argv) {
    PreparedSessionLaunch launch = shell_launch_build();
    launch.default_prog = false;
    launch.argv = std::move(argv);
    return create(sb.spec(TerminalTarget::shell()), launch);
  }
  std::shared_ptr<DaemonSession> create_claude() {
    return test::created_session(*registry,
                                 daemon_create_handler(*registry, sb.spec(TerminalTarget::of(AgentKind::Claude))));
  }

  test::SessionSandbox sb;
  std::shared_ptr<SessionRegistry> registry = sb.load_registry();
};

// Joins the replayed chunks' bytes in order.
std::string replay_text(const RingReplay& replay) {
  std::string out;
  for (const auto& c : replay.chunks) out += c.bytes;
  return out;
}

TEST_F(SessionOutput, EveryByteReachesTheRingAndTheClientInOrder) {
  std::string content;
  // Numbered lines are added until the content reaches at least 300,000 bytes, far more than one
  // read.
  for (int i = 0; content.size() < 300'000; ++i) content += "line " + std::to_string(i) + " of the output; ";
  const auto file = sb.root() / "content.txt";
  std::ofstream(file, std::ios::binary) << content;

  // The sleep runs before `cat`. The bytes already in the ring arrive as replay and the rest as
  // events, and together they must equal the file.
  auto s = create_shell({"/bin/sh", "-c", "sleep 0.2; cat " + file.string()});
  ASSERT_TRUE(s);
  auto sub = session_subscribe(*s, 0);
  ASSERT_TRUE(sub.receiver.has_value());
  test::EventCollector events(std::move(*sub.receiver));
  auto exited = events.wait_exited();
  ASSERT_TRUE(exited.has_value());
  EXPECT_EQ(exited->code, 0u);
  EXPECT_EQ(replay_text(sub.replay) + events.output(), content);
  EXPECT_EQ(test::session_output_text(*s), content);
  // Each piece starts where the one before ended, and none is over 8 KiB.
  uint64_t next = sub.replay.next_seq;
  for (const auto& e : events.events()) {
    if (const auto* o = std::get_if<session_event::Output>(&e)) {
      EXPECT_EQ(o->seq, next);
      EXPECT_LE(o->data->size(), kSessionReadBytes);
      next = o->seq + o->data->size();
    }
  }
  EXPECT_EQ(next, content.size());
}

TEST_F(SessionOutput, ALimitIsSentAfterItsOutputAndRecordedInTheProjectsHistory) {
  // The banner comes from the stand-in's settings: text typed into the
  // session would be its echo.
  sb.standin_setting("STANDIN_LIMIT_TEXT", "Claude AI usage limit reached|1767225600");
  auto s = create_claude();
  ASSERT_TRUE(s);
  auto sub = session_subscribe(*s, 0);
  ASSERT_TRUE(sub.receiver.has_value());
  test::EventCollector events(std::move(*sub.receiver));
  ASSERT_TRUE(test::wait_for_session_output(*s, "ready"));
  test::type_line(*s, ":limit");
  // The limit event may come a little after the output, so the events are polled until one
  // appears.
  ASSERT_TRUE(test::wait_for([&] {
    for (const auto& e : events.events()) {
      if (std::holds_alternative<session_event::Limit>(e)) return true;
    }
    return false;
  }));
  const auto all = events.events();
  size_t limit_at = 0;
  while (!std::holds_alternative<session_event::Limit>(all[limit_at])) ++limit_at;
  // A limit must be preceded by at least one event: the output that carried its text.
  ASSERT_GT(limit_at, 0u);
  const auto& before = std::get<session_event::Output>(all[limit_at - 1]);
  EXPECT_NE(before.data->find("usage limit reached"), std::string::npos);
  const LimitEvent event = std::get<session_event::Limit>(all[limit_at]).event;
  EXPECT_EQ(event.agent, AgentKind::Claude);
  EXPECT_EQ(event.kind, LimitKind::UsageLimit);
  // The session's own info remembers the same event as its latest limit.
  EXPECT_EQ(session_info_snapshot(*s).last_limit, event);

  auto history = limit_history_read(sb.project());
  ASSERT_TRUE(history.ok()) << history.error().to_string();
  ASSERT_EQ(history->size(), 1u);
  // The project's history holds exactly one record, pairing the session's id with the event.
  EXPECT_EQ((*history)[0], (LimitRecord{s->id(), event}));
  // The history file is readable and writable only by its owner.
  EXPECT_EQ(test::file_mode(limit_history_path(sb.project())), 0600u);
  session_mark_stopped(*s);
}

TEST_F(SessionOutput, AShellNeverReportsOrRecordsALimit) {
  // The same limit text that an agent session would report.
  auto s = create_shell({"/bin/sh", "-c", "echo 'Claude AI usage limit reached'; echo 'rate limit exceeded'"});
  ASSERT_TRUE(s);
  ASSERT_TRUE(test::wait_for_session_end(*s));
  EXPECT_NE(test::session_output_text(*s).find("usage limit reached"), std::string::npos);
  EXPECT_FALSE(session_info_snapshot(*s).last_limit.has_value());
  // Not even the project's .quillhart directory is created for a shell session.
  EXPECT_FALSE(std::filesystem::exists(sb.project() / ".quillhart"));
}

TEST_F(SessionOutput, ACorruptHistoryIsLeftAloneAndTheLimitStillGoesOut) {
  const auto history = sb.project() / ".quillhart" / "limit-history.json";
  std::filesystem::create_directories(history.parent_path());
  // Cut-off JSON that cannot be parsed as a history.
  std::ofstream(history) << "[{\"session_id\":";
  auto s = create_claude();
  ASSERT_TRUE(s);
  ASSERT_TRUE(test::wait_for_session_output(*s, "ready"));
  // Stderr is captured around the limit so that the daemon's warning can be checked.
  testing::internal::CaptureStderr();
  test::type_line(*s, ":limit");
  const bool caught = test::wait_for([&] { return session_info_snapshot(*s).last_limit.has_value(); });
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(caught);
  EXPECT_NE(err.find("quillhart daemon: could not persist limit history: corrupt limit history at " + history.string()),
            std::string::npos)
      << err;
  // The unreadable history must stay byte for byte as it was.
  EXPECT_EQ(test::read_all(history), "[{\"session_id\":");
  session_mark_stopped(*s);
}

// Writes ten bytes as output `count` times.
void push_output(DaemonSession& s, int count) {
  for (int i = 0; i < count; ++i) session_on_output(s, "0123456789");
}

// Reads response lines from a socket until it closes.
std::vector<Response> read_responses(int fd) {
  std::vector<Response> out;
  std::string pending;
  char buf[65536];
  for (;;) {
    const ssize_t n = read_some(fd, buf, sizeof buf);
    // Stops at end of stream or on an error; a partial line left without its newline is dropped.
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      // Each line is parsed with its trailing newline.
      auto r = response_from_json(pending.substr(0, nl + 1));
      EXPECT_TRUE(r.ok());
      if (r.ok()) out.push_back(*r);
      pending.erase(0, nl + 1);
    }
  }
  return out;
}

TEST_F(SessionOutput, AClientWhoseQueueIsFullIsDroppedAndToldWhereItStopped) {
  // No records directory is given, so nothing is written to disk.
  auto s = session_build(uuid_v4(), sb.spec(TerminalTarget::shell()), kOutputRingCapacity, std::nullopt, std::nullopt);
  auto sub = session_subscribe(*s, 0);
  ASSERT_TRUE(sub.receiver.has_value());
  // Exactly a full queue of 10-byte events still keeps the client attached.
  push_output(*s, static_cast<int>(kSubscriberQueueCapacity));
  {
    std::lock_guard lock(s->state_mutex());
    EXPECT_EQ(s->state().subscribers.size(), 1u);
  }
  // The 513th event does not fit: the client is dropped, the output goes on.
  push_output(*s, 3);
  {
    std::lock_guard lock(s->state_mutex());
    EXPECT_TRUE(s->state().subscribers.empty());
  }
  // The ring still holds all 515 writes of 10 bytes: 5150.
  EXPECT_EQ(test::session_output_text(*s).size(), 5150u);

  // Ignoring SIGPIPE makes writes to a closed socket fail with an error instead of ending the test
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd ours(pair[0]);
  auto writer = std::make_shared<ConnectionWriter>(UniqueFd(pair[1]));
  std::thread t(attach_run_writer, std::move(*sub.receiver), writer, sub.replay.next_seq);
  // Only the writer thread then holds the writer, so the socket's far end can close when that
  // thread lets go. This is what ends `read_responses`.
  writer.reset();
  const auto responses = read_responses(ours.get());
  t.join();
  ASSERT_EQ(responses.size(), kSubscriberQueueCapacity + 1);
  for (size_t i = 0; i < kSubscriberQueueCapacity; ++i) {
    // The queued outputs arrive in order, at offsets 0, 10, 20 and so on.
    ASSERT_EQ(responses[i], response_output(10 * i, "0123456789"));
  }
  // Lagged names 5120 (512 × 10), the offset right after the last byte the client got.
  EXPECT_EQ(responses.back(), Response(response::Lagged{5120}));
}

TEST_F(SessionOutput, TheRecordIsSavedByOutputOrSweepOnlyOnceASecondHasPassed) {
  auto clock = std::make_shared<test::ManualClock>();
  std::filesystem::create_directories(sb.records_dir());
  SessionRegistry timed(sb.records_dir(), std::make_shared<DaemonSessionLauncher>(sb.data_home()), kOutputRingCapacity,
                        0ns, clock);
  auto s = session_build(uuid_v4(), sb.spec(TerminalTarget::shell()), kOutputRingCapacity, std::nullopt,
                         sb.records_dir(), clock);
  timed.insert(s);
  ASSERT_TRUE(session_write_record(*s).ok());
  const auto stored_next = [&] {
    return session_record_parse(test::read_all(sb.records_dir() / (s->id() + ".json")))->info.next_seq;
  };
  // At 400 ms, less than a second after the first write, "a" is not saved, so the stored next_seq
  // stays 0.
  clock->advance(400ms);
  session_on_output(*s, "a");
  EXPECT_EQ(stored_next(), 0u);
  // At 1200 ms "b" is saved, so the stored next_seq becomes 2.
  clock->advance(800ms);
  session_on_output(*s, "b");
  EXPECT_EQ(stored_next(), 2u);

  // Output right after a save waits for the sweep, which waits for the second.
  session_on_output(*s, "c");
  EXPECT_EQ(stored_next(), 2u);
  // At 400 ms after that save, the sweep still leaves the record alone. At 1200 ms it saves "c",
  // so next_seq becomes 3.
  clock->advance(400ms);
  daemon_sweep_sessions(timed);
  EXPECT_EQ(stored_next(), 2u);
  clock->advance(800ms);
  daemon_sweep_sessions(timed);
  EXPECT_EQ(stored_next(), 3u);
  // Nothing new: nothing to save, however long it has been.
  const auto before = std::filesystem::last_write_time(sb.records_dir() / (s->id() + ".json"));
  clock->advance(5s);
  daemon_sweep_sessions(timed);
  // An unchanged write time shows that nothing was written.
  EXPECT_EQ(std::filesystem::last_write_time(sb.records_dir() / (s->id() + ".json")), before);
}

TEST_F(SessionOutput, SessionsOfOneProjectLoseNoLimitRecordsToEachOther) {
  std::vector<std::shared_ptr<DaemonSession>> sessions;
  for (int i = 0; i < 8; ++i) {
    // Eight Codex sessions in one project, none with a records directory.
    sessions.push_back(session_build(uuid_v4(), sb.spec(TerminalTarget::of(AgentKind::Codex)), kOutputRingCapacity,
                                     std::nullopt, std::nullopt));
  }
  std::vector<std::thread> threads;
  for (const auto& s : sessions) {
    // All eight write their limit line at the same time.
    threads.emplace_back([s] { session_on_output(*s, "You've hit your usage limit. Upgrade to Pro.\n"); });
  }
  for (auto& t : threads) t.join();
  auto history = limit_history_read(sb.project());
  ASSERT_TRUE(history.ok()) << history.error().to_string();
  // Eight records, one per session id, show that no write overwrote another.
  ASSERT_EQ(history->size(), sessions.size());
  for (const auto& s : sessions) {
    EXPECT_TRUE(
        std::any_of(history->begin(), history->end(), [&](const LimitRecord& r) { return r.session_id == s->id(); }));
  }
}

}  // namespace
}  // namespace qh
