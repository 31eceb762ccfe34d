/*
 * Forwards one subscriber's session events to one connection until the stream ends, a write fails
 * or the session exits. next_seq tracks the byte offset just after the last output written. When
 * the receiver runs dry, the client is told through Lagged where to resume.
 */
#include "daemon/attach_writer.h"

#include "core/overload.h"
#include "daemon/response.h"

namespace qh {

void attach_run_writer(SubscriberReceiver receiver, std::shared_ptr<ConnectionWriter> writer, uint64_t next_seq) {
  for (;;) {
    std::optional<SessionEvent> event = receiver.recv();
    if (!event) {
      (void)daemon_write_event(*writer, response::Lagged{next_seq});
      return;
    }
    const bool go_on = std::visit(Overload{
                                      [&](const session_event::Output& out) {
                                        if (!daemon_write_event(*writer, response_output(out.seq, *out.data)).ok())
                                          return false;
                                        // Output at seq 1000 carrying 24 bytes leaves next_seq at
                                        // 1024, the offset a Lagged notice would report.
                                        next_seq = out.seq + out.data->size();
                                        return true;
                                      },
                                      [&](const session_event::Limit& limit) {
                                        return daemon_write_event(*writer, response::Limit{limit.event}).ok();
                                      },
                                      [&](const session_event::Exited& exited) {
                                        (void)daemon_write_event(*writer, response::Exited{exited.code});
                                        // Exited always ends forwarding, whether or not its notice
                                        // was written.
                                        return false;
                                      },
                                  },
                                  *event);
    if (!go_on) return;
  }
}

}  // namespace qh
