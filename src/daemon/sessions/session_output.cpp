/*
 * Carries a session's terminal output from its pseudo-terminal into the session's state and out to
 * its clients. The reader thread reads pieces and hands each to session_on_output. At end of input
 * it polls the child until it exits, then calls session_finish. session_on_output takes the
 * detector lock and the state lock one after the other, never both at once. It appends to the
 * history and saves the record outside the state lock. session_subscribe uses the same state lock,
 * and that shared lock is what splits each byte between the replay and the live events.
 */
#include "daemon/sessions/session_output.h"

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "daemon/sessions/session_lifecycle.h"
#include "daemon/sessions/session_record.h"
#include "limits/limit_history_writer.h"
#include "platform/platform.h"
#include "platform/pty.h"

namespace qh {

namespace {

using namespace std::chrono_literals;

// The child's lock is released during each sleep, so other holders of that lock are not blocked
// while the thread polls.
constexpr auto kExitPollInterval = 50ms;

// Every session of this daemon appends to its project's history under this
// one lock, so two sessions of a project never lose each other's records.
std::mutex& limit_history_mutex() {
  // A function-local static is initialized once, and that initialization is thread-safe.
  static std::mutex mutex;
  return mutex;
}

void record_limit(DaemonSession& session, const LimitEvent& event) {
  // The lock covers only the append; the failure note is written after it is released.
  Status written = [&] {
    std::lock_guard lock(limit_history_mutex());
    return limit_history_append(session.spec().cwd, LimitRecord{session.id(), event});
  }();
  if (!written.ok()) {
    const std::string line =
        error_line("quillhart daemon", "could not persist limit history: " + written.error().to_string()) + "\n";
    std::fputs(line.c_str(), stderr);
  }
}

}  // namespace

std::optional<uint32_t> session_exit_code(int raw_status) {
  if (WIFEXITED(raw_status)) return static_cast<uint32_t>(WEXITSTATUS(raw_status));
  // For example, a child killed by a signal reports 1 rather than the signal number; any other
  // status, such as stopped, gives no code.
  if (WIFSIGNALED(raw_status)) return 1;
  return std::nullopt;
}

void session_offer_all(SessionStateBlock& state, const SessionEvent& event) {
  // A sender is dropped for any result other than Sent.
  std::erase_if(state.subscribers,
                [&](SubscriberSender& sender) { return sender.try_send(event) != OfferResult::Sent; });
}

void session_on_output(DaemonSession& session, std::string_view data) {
  std::optional<LimitEvent> limit;
  {
    std::lock_guard lock(session.detector_mutex());
    // The detector lock is released before the state lock is taken, so the two are never held
    // together.
    if (auto& detector = session.detector()) limit = detect_usage_limit(*detector, data, unix_seconds_now());
  }
  // The history is appended before the state lock is taken, so this file write never holds up that
  // lock.
  if (limit) record_limit(session, *limit);
  bool save_due = false;
  {
    std::lock_guard lock(session.state_mutex());
    SessionStateBlock& s = session.state();
    const uint64_t seq = session_ring_push(s.ring, data);
    s.dirty = true;
    // A shared, immutable copy of the bytes is made only when someone is listening, and every
    // subscriber gets that same copy.
    if (!s.subscribers.empty()) {
      session_offer_all(s, session_event::Output{seq, std::make_shared<const std::string>(data)});
    }
    if (limit) {
      s.last_limit = *limit;
      session_offer_all(s, session_event::Limit{*limit});
    }
    // Only the decision is made here. The save runs after the lock is released, because taking a
    // snapshot locks the state mutex again, and that mutex is not recursive.
    save_due = session_save_due(session);
  }
  if (save_due) session_persist_record_or_note(session);
}

void session_reader_thread(std::shared_ptr<DaemonSession> session, UniqueFd reader,
                           std::shared_ptr<SessionChild> child) {
  platform::set_current_thread_name("quillhart-daemon-" + session->id());
  {
    std::vector<char> buffer(kSessionReadBytes);
    for (;;) {
      auto n = platform::pty_read(reader.get(), buffer.data(), buffer.size());
      if (!n.ok() || *n == 0) break;
      // A terminal hands out at most a few KiB per read; what is already
      // waiting joins this piece, up to the piece's size.
      size_t got = *n;
      // For example, a first read of 4096 bytes leaves room for up to 4096 more from data already
      // waiting, so a piece never exceeds the buffer.
      while (got < buffer.size()) {
        auto more = platform::pty_read_ready(reader.get(), buffer.data() + got, buffer.size() - got);
        if (!more.ok() || *more == 0) break;
        got += *more;
      }
      session_on_output(*session, std::string_view(buffer.data(), got));
    }
  }
  // The terminal handle is closed before polling, so it is not held open while the thread waits
  // for the exit.
  reader.reset();
  std::optional<uint32_t> code;
  for (;;) {
    {
      std::lock_guard lock(child->mutex);
      auto status = child->process.try_wait();
      // try_wait does not block, so the child lock is held only briefly; an error ends polling
      // with no code.
      if (!status.ok()) break;
      if (status->has_value()) {
        code = session_exit_code(**status);
        (void)child->process.wait();
        break;
      }
    }
    std::this_thread::sleep_for(kExitPollInterval);
  }
  // This thread's reference to the child is dropped before the session is finished.
  child.reset();
  session_finish(*session, SessionState::exited(code));
}

SessionSubscription session_subscribe(DaemonSession& session, uint64_t from) {
  std::lock_guard lock(session.state_mutex());
  SessionStateBlock& s = session.state();
  SessionSubscription sub;
  // session_on_output pushes to the ring and offers to subscribers under this same lock. Each
  // piece therefore lands either in this replay or, once the sender has been added, in the queue.
  sub.replay = ring_replay(s.ring, from);
  if (s.state.is_live()) {
    SubscriberQueue queue = subscriber_queue();
    s.subscribers.push_back(std::move(queue.sender));
    sub.receiver.emplace(std::move(queue.receiver));
  } else if (s.state.kind == SessionState::Kind::Exited) {
    sub.exit_code = s.state.code;
  }
  return sub;
}

}  // namespace qh
