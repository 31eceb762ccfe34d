#include "daemon/server/attach_writer.h"

#include <vector>

#include "core/overload.h"
#include "daemon/protocol/response.h"

namespace qh {

void attach_run_writer(SubscriberReceiver receiver, std::shared_ptr<ConnectionWriter> writer, uint64_t next_seq) {
  // Everything queued since the last write goes out in one write: a client
  // that keeps up costs one wake-up per piece, one that falls behind no more
  // writes than it can take.
  std::vector<SessionEvent> batch;
  std::string frames;
  for (;;) {
    if (!receiver.recv_all(batch)) {
      // A cancelled queue means the connection is gone: nobody to tell.
      if (!receiver.cancelled()) (void)daemon_write_event(*writer, response::Lagged{next_seq});
      return;
    }
    frames.clear();
    uint64_t seq_after = next_seq;
    bool last = false;
    for (const SessionEvent& event : batch) {
      std::visit(Overload{
                     [&](const session_event::Output& out) {
                       append_output_frame(frames, out.seq, *out.data);
                       seq_after = out.seq + out.data->size();
                     },
                     [&](const session_event::Limit& limit) {
                       auto text = response_to_json(response::Limit{limit.event});
                       if (!text.ok()) {
                         last = true;
                         return;
                       }
                       frames += *text;
                       frames += '\n';
                     },
                     [&](const session_event::Exited& exited) {
                       frames += *response_to_json(response::Exited{exited.code});
                       frames += '\n';
                       last = true;
                     },
                 },
                 event);
      if (last) break;
    }
    if (!daemon_write_frames(*writer, frames).ok() || last) return;
    next_seq = seq_after;
  }
}

}  // namespace qh
