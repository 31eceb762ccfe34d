#pragma once
// The lease of a worker started by the background scheduler: the worker's
// standard input is a pipe whose writing end the scheduler holds, and its
// end of file means "stop".

#include <atomic>
#include <memory>

namespace qh {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// For a worker's main. Starts a detached thread that reads standard input
// in pieces of 64 bytes, discarding them, until end of file or a read
// error, and then raises the returned flag (release order). The flag is
// raised once and never lowered.
//
// From then on SIGINT and SIGTERM raise the same flag instead of ending the
// process. Ctrl-C on a scheduler in the foreground signals the terminal's
// whole process group, which its workers share: each must live on to stop
// its run's own process group and record the run as cancelled, as when its
// lease closes. The handlers end at exec, so the programs a worker starts
// get the signals' usual actions.
StopFlag spawn_lease_watch_thread();

// The same watch on another descriptor, for callers that are not a worker's
// main (the descriptor stays open; the caller keeps it alive).
StopFlag spawn_lease_watch_thread_on(int fd);

}  // namespace qh
