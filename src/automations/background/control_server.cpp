/*
 * Serves the scheduler's control socket until the runner stops. On every idle tick the accept loop
 * calls check, which passes an external stop on to the runner, ends the loop once the runner is no
 * longer running, and prints the first running status once. Each accepted connection gets one
 * request line and one reply built by answer. Stopping is shared through stop_requested and
 * runner.stop, which request_stop always sets together.
 */
#include "automations/background/control_server.h"

#include <chrono>
#include <ostream>

#include "automations/background/control_client.h"
#include "automations/background/control_wire.h"
#include "core/fd_io.h"
#include "core/local_server.h"
#include "core/overload.h"
#include "core/unix_socket.h"
#include "json/json_output.h"

namespace qh {

namespace {

// How often the runner's status is looked at while no connection comes in.
constexpr std::chrono::milliseconds kIdleTick{20};

void request_stop(RunnerState& runner, std::atomic<bool>& stop_requested) {
  // stop_requested tells the loop that the runner ending is expected; runner.stop is the runner's
  // own flag.
  stop_requested.store(true, std::memory_order_release);
  runner.stop.store(true, std::memory_order_release);
}

// The answer to one request line.
SchedulerControlReply answer(RunnerState& runner, std::atomic<bool>& stop_requested, const Result<std::string>& line) {
  SchedulerControlReply reply;
  // A failed read or an undecodable line becomes an error reply instead of a closed connection
  // without an answer.
  if (!line.ok()) {
    reply.error = line.error().to_string();
    return reply;
  }
  auto request = control_request_decode(line.value());
  if (!request.ok()) {
    reply.error = request.error().to_string();
    return reply;
  }
  // One snapshot serves both the owner comparison and the reply, so both describe the same moment.
  const SchedulerStatus snapshot = runner_status_snapshot(runner);
  std::visit(Overload{
                 [&](const ControlRequest::Status&) { reply.status = snapshot; },
                 [&](const ControlRequest::Stop& stop) {
                   // The stop must name the current owner, so a client holding an older status
                   // cannot stop a scheduler that replaced the one it saw.
                   if (stop.owner != snapshot.owner) {
                     reply.error = "Scheduler owner changed; refresh before stopping it";
                     return;
                   }
                   request_stop(runner, stop_requested);
                   // The reply carries the stopping message with the owner and running flag from
                   // the snapshot, which was taken before the stop was requested.
                   reply.status = SchedulerStatus{std::string(kSchedulerStoppingMessage), snapshot.owner,
                                                  snapshot.running};
                 },
             },
             request.value().value);
  return reply;
}

}  // namespace

Status serve_scheduler_control(RunnerState& runner, int listener, std::atomic<bool>& stop_requested,
                               const std::atomic<bool>* external_stop, std::ostream* status_out) {
  bool printed = status_out == nullptr;
  AcceptLoopOptions options;
  options.tick = kIdleTick;
  AcceptLoopHooks hooks;
  hooks.check = [&]() -> std::optional<Status> {
    // An external stop is forwarded once; after that stop_requested is set and this branch is
    // skipped.
    if (external_stop != nullptr && external_stop->load(std::memory_order_acquire) &&
        !stop_requested.load(std::memory_order_acquire)) {
      request_stop(runner, stop_requested);
    }
    const SchedulerStatus snapshot = runner_status_snapshot(runner);
    // A runner that ends after a requested stop closes the loop successfully; ending on its own
    // closes it with the runner's message as the error.
    if (!snapshot.running) {
      if (stop_requested.load(std::memory_order_acquire)) return ok_status();
      return Status(AppError(snapshot.message));
    }
    // printed starts true when there is no stream, so nothing is printed; otherwise the first
    // running snapshot is written and flushed once.
    if (!printed) {
      print_json_document(*status_out, scheduler_status_json(snapshot));
      status_out->flush();
      printed = true;
    }
    return std::nullopt;
  };
  hooks.serve = [&](AcceptedConnection accepted) -> Status {
    const int conn = accepted.socket.get();
    QH_TRY_STATUS(socket_set_receive_limit(conn, kControlIoLimit));
    QH_TRY_STATUS(socket_set_send_limit(conn, kControlIoLimit));
    // One deadline for the whole request: a peer that trickles a byte now
    // and then cannot hold the only serving thread past it.
    const auto line = control_line_read(conn, std::chrono::steady_clock::now() + kControlIoLimit);
    const SchedulerControlReply reply = answer(runner, stop_requested, line);
    (void)write_all(conn, control_reply_line(reply));
    return ok_status();
  };
  return local_server_accept_loop(listener, options, hooks);
}

}  // namespace qh
