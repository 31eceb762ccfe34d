#pragma once
// A running session's output: the thread that reads its pseudo-terminal,
// and what each piece of output does (limit detection and history, the
// ring, the attached clients, the throttled record save). Attaching a client
// to a session lives here too, since it must see every byte exactly once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/unique_fd.h"
#include "daemon/sessions/daemon_session.h"
#include "daemon/sessions/subscriber_queue.h"

namespace qh {

// Pieces read from a terminal are at most this long.
inline constexpr size_t kSessionReadBytes = 8192;

// The output handler: detects a limit (agent sessions), records it in the
// project's limit history, appends the bytes to the ring, offers an `Output`
// event (and then a `Limit` event) to every subscriber without waiting,
// dropping each that cannot take it, and saves the record when the last save
// began at least one second ago. A history that cannot be written is noted on
// standard error; the output goes on.
void session_on_output(DaemonSession& session, std::string_view data);

// The body of a session's reader thread: reads the terminal in pieces of at
// most 8 KiB until its end, then waits (50 ms apart) for the child's exit,
// reaps it and ends the session as exited with its code.
void session_reader_thread(std::shared_ptr<DaemonSession> session, UniqueFd reader,
                           std::shared_ptr<SessionChild> child);

// The code reported for a raw wait status: the exit status, or 1 for a child
// ended by a signal.
std::optional<uint32_t> session_exit_code(int raw_status);

// Offers one event to every subscriber without waiting and removes each that
// cannot take it (full or gone), keeping the others' order. The caller holds
// the session's state lock.
void session_offer_all(SessionStateBlock& state, const SessionEvent& event);

struct SessionSubscription {
  RingReplay replay;
  // The queue's receiving end; only for a session that is pending or running.
  std::optional<SubscriberReceiver> receiver;
  // For an ended session: the code to report (an exited session's code; none
  // for a stopped, interrupted or failed one).
  std::optional<uint32_t> exit_code;
};

// Under one hold of the state lock: the replay from `from` on and, for a live
// session, a new subscriber queue, so that every byte is in exactly one of
// the two.
SessionSubscription session_subscribe(DaemonSession& session, uint64_t from);

}  // namespace qh
