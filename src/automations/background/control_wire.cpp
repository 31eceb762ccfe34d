/*
 * Encodes and decodes the scheduler control socket's lines, with a JsonWriter on the sending side
 * and a strict parser plus ObjectReader on the receiving side. Requests and replies are each built
 * as one compact object and given their line feed by finished. control_line_read bounds and checks
 * the raw line before either decoder sees it. The status object is written by one shared routine,
 * inside a reply or alone for scheduler_status_json.
 */
#include "automations/background/control_wire.h"

#include <array>

#include <nlohmann/json.hpp>

#include "core/fd_io.h"
#include "core/overload.h"
#include "core/text.h"
#include "json/strict_reader.h"
#include "json/writer.h"

namespace qh {

namespace {

// The order matters: control_request_decode treats index 0 as "status" and any other index as
// "stop".
constexpr std::array<std::string_view, 2> kActions = {"status", "stop"};

std::string finished(JsonWriter&& w) {
  // Texts and booleans only: the writer cannot fail on them.
  auto text = std::move(w).finish();
  // A failed finish still yields a terminated line, holding only the line feed.
  return text.ok() ? std::move(text).value() + "\n" : std::string("\n");
}

Result<SchedulerStatus> deserialize_status(const nlohmann::json& v) {
  // No finish call on this reader, so unknown keys in a status object are accepted, unlike in the
  // reply around it.
  QH_TRY_ASSIGN(r, ObjectReader::open(v, "struct SchedulerStatus"));
  SchedulerStatus status;
  QH_TRY_ASSIGN(running, r.required<bool>("running"));
  QH_TRY_ASSIGN(message, r.required<std::string>("message"));
  QH_TRY_ASSIGN(owner, r.required<std::string>("owner"));
  status.running = running;
  status.message = std::move(message);
  status.owner = std::move(owner);
  return status;
}

}  // namespace

void scheduler_status_write(JsonWriter& w, const SchedulerStatus& status) {
  w.begin_object();
  w.member("running", status.running).member("message", status.message).member("owner", status.owner);
  w.end_object();
}

std::string scheduler_status_json(const SchedulerStatus& status) {
  JsonWriter w;
  scheduler_status_write(w, status);
  std::string line = finished(std::move(w));
  // Drops the line feed that finished appended; after a failed finish this leaves an empty string.
  line.pop_back();
  return line;
}

std::string control_request_line(const ControlRequest& request) {
  JsonWriter w;
  w.begin_object();
  std::visit(Overload{
                 [&](const ControlRequest::Status&) { w.member("action", "status"); },
                 [&](const ControlRequest::Stop& s) { w.member("action", "stop").member("owner", s.owner); },
             },
             request.value);
  w.end_object();
  return finished(std::move(w));
}

std::string control_reply_line(const SchedulerControlReply& reply) {
  JsonWriter w;
  w.begin_object();
  w.key("status");
  if (reply.status) {
    scheduler_status_write(w, *reply.status);
  } else {
    w.null();
  }
  w.member("error", reply.error);
  w.end_object();
  return finished(std::move(w));
}

Result<ControlRequest> control_request_decode(std::string_view line) {
  QH_TRY_ASSIGN(v, json_parse_strict(line));
  QH_TRY_ASSIGN(r, ObjectReader::open(v, "internally tagged enum ControlRequest"));
  QH_TRY_ASSIGN(action, r.required_word("action", kActions));
  // A status request may carry no other key, so {"action":"status","owner":"x"} is refused by
  // finish.
  if (action == 0) {
    QH_TRY_STATUS(r.finish());
    return ControlRequest{ControlRequest::Status{}};
  }
  // Any other index is "stop", which must name an owner and nothing else.
  QH_TRY_ASSIGN(owner, r.required<std::string>("owner"));
  QH_TRY_STATUS(r.finish());
  return ControlRequest{ControlRequest::Stop{std::move(owner)}};
}

Result<SchedulerControlReply> control_reply_decode(std::string_view line) {
  QH_TRY_ASSIGN(v, json_parse_strict(line));
  QH_TRY_ASSIGN(r, ObjectReader::open(v, "struct Reply"));
  SchedulerControlReply reply;
  if (const nlohmann::json* status = r.optional_value("status")) {
    auto decoded = deserialize_status(*status);
    // The error is placed under the "status" key so its message says where the reply went wrong.
    if (!decoded.ok()) return r.placed("status", std::move(decoded).error());
    reply.status = std::move(decoded).value();
  }
  QH_TRY_ASSIGN(error, r.optional<std::string>("error"));
  reply.error = std::move(error);
  QH_TRY_STATUS(r.finish());
  return reply;
}

Result<std::string> control_line_read(int fd, std::chrono::steady_clock::time_point deadline) {
  // Asking for one byte more than the limit lets an overlong line show up as too long rather than
  // as a line cut short.
  QH_TRY_ASSIGN(bytes, read_line_until(fd, kControlLineMax + 1, deadline));
  // With the limit of 8192: a line of 8192 bytes ending in a line feed passes, 8193 bytes fail on
  // size, and a peer that sends "abc" and closes fails on the missing line feed.
  if (bytes.empty() || bytes.size() > kControlLineMax || bytes.back() != '\n') {
    return AppError("Invalid scheduler control message");
  }
  bytes.pop_back();
  if (!is_valid_utf8(bytes)) return AppError("stream did not contain valid UTF-8");
  return bytes;
}

}  // namespace qh
