#pragma once
// The lease of a worker started by the background scheduler: the worker's
// standard input is a pipe whose writing end the scheduler holds, and its
// end of file means "stop".

#include <atomic>
#include <memory>

namespace qh {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Starts a detached thread that reads standard input in pieces of 64 bytes,
// discarding them, until end of file or a read error, and then raises the
// returned flag (release order). The flag is raised once and never lowered.
StopFlag spawn_lease_watch_thread();

// The same watch on another descriptor, for callers that are not a worker's
// main (the descriptor stays open; the caller keeps it alive).
StopFlag spawn_lease_watch_thread_on(int fd);

}  // namespace qh
