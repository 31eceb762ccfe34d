#pragma once
// The client side of the scheduler control socket: one request and one
// reply per connection, each bounded to half a second, to a socket file
// that must be private to this user.

#include <chrono>
#include <filesystem>
#include <string_view>

#include "automations/background/control_wire.h"
#include "automations/background/runner_state.h"
#include "base/result.h"

namespace qh {

class SchedulerLauncher;

// How long connecting, sending and receiving may each take, on both sides.
inline constexpr std::chrono::milliseconds kControlIoLimit{500};

// What tools are shown when no scheduler answers and no start error is
// remembered.
inline constexpr std::string_view kSchedulerUnavailableMessage =
    "Background scheduler stopped or unavailable. Start it to resume enabled schedules; missed intervals "
    "coalesce into one run. Existing definitions and history are retained.";

// Asks the scheduler of the store in `data_dir`, whose socket is placed as
// scheduler_socket_path places it for `data_home`. Errors: those of the
// socket path; the system error when the socket file cannot be examined
// (none there, say); "Scheduler control endpoint is not a private socket";
// "Scheduler socket path is too long"; "Scheduler socket connect timed out
// or was interrupted"; the connection's system errors; the reply's
// "Invalid scheduler control message" or decoding error; the error the
// scheduler answered with; "Missing scheduler status".
Result<SchedulerStatus> scheduler_control_request(const std::filesystem::path& data_home,
                                                  const std::filesystem::path& data_dir, const ControlRequest& request);

// The status of the launcher's scheduler; when none answers: not running,
// no owner, and the launcher's remembered start error or the fixed text.
SchedulerStatus scheduler_status_for_tools(const SchedulerLauncher& launcher);

}  // namespace qh
