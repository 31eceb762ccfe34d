#pragma once
// The scheduler control socket's wire format: one compact JSON object on one
// line in each direction, a request (status, or stop naming the owner it
// means to stop) and a reply holding a status or an error.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "automations/background/runner_state.h"
#include "base/result.h"

namespace qh {

class JsonWriter;

// A line, its line feed included, holds 1 to this many bytes.
inline constexpr size_t kControlLineMax = 8192;

struct ControlRequest {
  struct Status {
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Stop {
    std::string owner;
    friend bool operator==(const Stop&, const Stop&) = default;
  };
  std::variant<Status, Stop> value;
  friend bool operator==(const ControlRequest&, const ControlRequest&) = default;
};

struct SchedulerControlReply {
  std::optional<SchedulerStatus> status;
  std::optional<std::string> error;
};

// {"running":…,"message":…,"owner":…}, compact, without a line feed.
std::string scheduler_status_json(const SchedulerStatus& status);
void scheduler_status_write(JsonWriter& w, const SchedulerStatus& status);

// The lines as sent, line feed included.
std::string control_request_line(const ControlRequest& request);
std::string control_reply_line(const SchedulerControlReply& reply);

// A request line (without its line feed). "action" must be "status" or
// "stop"; a stop needs "owner"; any other key is refused by name.
Result<ControlRequest> control_request_decode(std::string_view line);

// A reply line (without its line feed): a missing key counts as null, any
// other key is refused. The status needs its three keys and ignores others.
Result<SchedulerControlReply> control_reply_decode(std::string_view line);

// Reads one line from a connection, the whole read bounded by `deadline`
// however slowly the peer sends: its text without the line feed. Nothing
// read, no line feed (the peer closed early) or more than kControlLineMax
// bytes: "Invalid scheduler control message"; bytes that are not UTF-8:
// "stream did not contain valid UTF-8"; a read error or the deadline: the
// system error.
Result<std::string> control_line_read(int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace qh
