#pragma once
// The signals that ask a program to end (SIGTERM, SIGHUP and SIGINT), noted
// instead of obeyed at once while a command holds something it must put back
// first, such as the settings and the screen of the user's terminal. The
// command looks at what arrived (or polls a descriptor that becomes readable)
// and ends its own way.

#include <memory>
#include <optional>

#include "base/result.h"

namespace qh::platform {

class TerminationSignals {
 public:
  // Catches the three signals until the object goes, when the dispositions
  // it found are put back (both through change_signal_action, so that files
  // registered for removal on a signal stay covered). One object at a time in
  // a process: a second is refused, as is a disposition that cannot be
  // changed.
  static Result<std::unique_ptr<TerminationSignals>> catch_signals();
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // The first of the signals that arrived, if any.
  std::optional<int> received() const;
  // Readable from the first arrival on, for poll() beside other descriptors
  // (close-on-exec; owned by the object).
  int wake_fd() const { return wake_read_; }

 private:
  TerminationSignals() = default;
  int wake_read_ = -1;
  int wake_write_ = -1;
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

// The error that ends a command stopped by `sig`: "stopped by SIGTERM", with
// 128 + `sig` as the process status, as a shell reports a program the signal
// ended.
AppError stopped_by_signal_error(int sig);

}  // namespace qh::platform
