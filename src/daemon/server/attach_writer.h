#pragma once
// The writer thread of a connection attached to a session: takes the
// session's events from the connection's queue and writes them to the client
// as response lines, so that the session never waits on a slow client.

#include <cstdint>
#include <memory>

#include "daemon/protocol/frame.h"
#include "daemon/sessions/subscriber_queue.h"

namespace qh {

// Writes `output` (advancing the position past its bytes) and `limit` for
// each event; ends after `exited` (with the code, or null), or, when the
// queue closed without one (the session dropped a client that fell behind),
// after `lagged` carrying the position after the last output written; ends
// quietly when a write fails or the queue is cancelled (the connection's
// reading side ended). `next_seq` starts at the attach's replay end.
void attach_run_writer(SubscriberReceiver receiver, std::shared_ptr<ConnectionWriter> writer, uint64_t next_seq);

}  // namespace qh
