/*
 * Builds the hello and call request lines for the desktop application's control socket, and turns
 * each reply line into a ControlResponse or a ControlError. control_exchange writes one framed
 * request, reads one frame back and hands it to control_response_parse. That function parses
 * strict JSON and then reads the tagged reply through the helpers above it. Every failure, whether
 * in writing, reading, JSON or the reply's shape, ends as a ControlError with code Internal and
 * the underlying error's text, so callers only ever see the variant.
 */
#include "mcp_server/desktop/control_protocol.h"

#include <cerrno>

#include "daemon/protocol/frame.h"
#include "json/strict_reader.h"
#include "json/writer.h"
#include "logging/log_macros.h"

namespace qh {

namespace {

// Every parsing or transport failure in this file is returned through this wrapper with the
// Internal code.
ControlError control_internal(std::string message) {
  return ControlError{ControlErrorCode::Internal, std::move(message)};
}

// The id of a reply: an unsigned 64-bit integer.
Result<uint64_t> control_reply_id(const nlohmann::json& v) {
  if (!v.is_number_unsigned()) {
    // A non-negative value held as a signed integer is accepted too, so 5 stored as int64 gives 5,
    // while -1 falls through to the type error naming u64.
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return json_invalid_type(v, "u64");
  }
  return v.get<uint64_t>();
}

Result<ControlError> control_error_from_json(const nlohmann::json& v) {
  QH_TRY_ASSIGN(reader, ObjectReader::open(v, "struct ControlError"));
  QH_TRY_ASSIGN(code, reader.required<std::string>("code"));
  QH_TRY_ASSIGN(message, reader.required<std::string>("message"));
  const auto parsed = control_error_code_from_name(code);
  if (!parsed) {
    // These names appear only in the unknown-variant message; which names are accepted is decided
    // by control_error_code_from_name.
    static constexpr std::string_view kNames[] = {"unauthorized", "version_mismatch", "not_running", "unsupported",
                                                  "invalid_params", "not_found", "timeout", "denied",
                                                  "internal", "busy", "conflict"};
    return json_unknown_variant(code, kNames);
  }
  return ControlError{*parsed, std::move(message)};
}

Result<ControlResponse> control_response_from_json(const nlohmann::json& v) {
  QH_TRY_ASSIGN(reader, ObjectReader::open(v, "internally tagged enum Response"));
  static constexpr std::string_view kKinds[] = {"ok", "result", "error"};
  // required_word gives the index of the matching word, and the cast below relies on kKinds having
  // the order of ControlResponse::Kind: ok 0, result 1, error 2.
  QH_TRY_ASSIGN(kind, reader.required_word("kind", kKinds));
  ControlResponse response;
  response.kind = static_cast<ControlResponse::Kind>(kind);
  // An ok reply reads nothing beyond kind, so id, result and error keep their defaults.
  if (response.kind == ControlResponse::Kind::Result) {
    QH_TRY_ASSIGN(id_value, reader.required_value("id"));
    QH_TRY_ASSIGN(id, control_reply_id(*id_value).context("field `id`"));
    response.id = id;
    QH_TRY_ASSIGN(result, reader.required_value("result"));
    response.result = *result;
  } else if (response.kind == ControlResponse::Kind::Error) {
    // In an error reply the id may be absent, and then response.id stays empty.
    if (const nlohmann::json* id_value = reader.optional_value("id")) {
      QH_TRY_ASSIGN(id, control_reply_id(*id_value).context("field `id`"));
      response.id = id;
    }
    QH_TRY_ASSIGN(error_value, reader.required_value("error"));
    QH_TRY_ASSIGN(error, control_error_from_json(*error_value).context("field `error`"));
    response.error = std::move(error);
  }
  return response;
}

}  // namespace

std::string control_hello_json(std::string_view token, uint32_t version) {
  JsonWriter w;
  w.begin_object().member("kind", "hello").member("token", token).member("version", version).end_object();
  auto text = std::move(w).finish();
  // A writer failure yields an empty string rather than an error.
  return text.ok() ? std::move(text).value() : std::string();
}

std::string control_call_json(uint64_t id, std::string_view method, const nlohmann::json& params) {
  JsonWriter w;
  w.begin_object().member("kind", "call").member("id", id).member("method", method).member_json("params", params);
  w.end_object();
  auto text = std::move(w).finish();
  return text.ok() ? std::move(text).value() : std::string();
}

ControlReply control_response_parse(std::string_view line) {
  auto value = json_parse_strict(line);
  if (!value.ok()) return control_internal(value.error().to_string());
  auto response = control_response_from_json(*value);
  if (!response.ok()) return control_internal(response.error().to_string());
  return std::move(response).value();
}

ControlReply control_exchange(int write_fd, FrameReader& reader, std::string request, bool* timed_out) {
  // Cleared first so a caller never sees a value left over from an earlier exchange.
  if (timed_out) *timed_out = false;
  if (auto written = write_frame(write_fd, std::move(request)); !written.ok()) {
    return control_internal(written.error().to_string());
  }
  auto frame = reader.read_frame();
  if (!frame.ok()) {
    const int err = frame.error().os_error();
    // Only these three errno values count as a timeout; any other read error leaves timed_out
    // false.
    if (timed_out && (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT)) *timed_out = true;
    return control_internal(frame.error().to_string());
  }
  // An empty frame result means end of file came before any byte of the reply.
  if (!frame->has_value()) return control_internal("Quillhart closed the control socket");
  return control_response_parse(**frame);
}

}  // namespace qh
