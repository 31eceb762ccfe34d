/*
 * Converts daemon requests to and from JSON text. A request is an object with a "type" member
 * naming its alternative, plus that alternative's fields. When writing, the name comes from
 * kRequestTypes at the variant's index; when reading, the tag's position in that list picks the
 * alternative. Both directions therefore depend on kRequestTypes listing the names in the order of
 * the Request variant's alternatives.
 */
#include "daemon/protocol/request.h"

#include <array>

#include <nlohmann/json.hpp>

#include "core/overload.h"
#include "daemon/protocol/json_fields.h"
#include "json/fast_reader.h"
#include "json/writer.h"

namespace qh {

namespace {

using nlohmann::json;

// Position i is the wire name of the Request alternative with index i. Inserting or reordering
// here changes both the names and the case numbers read_fields uses.
constexpr std::array<std::string_view, 15> kRequestTypes = {
    "hello", "create", "createPrepared", "resolveBinding", "binding", "resume", "list", "attach",
    "input", "sendInput", "resize", "detach", "terminate", "forget", "shutdown"};

void write_fields(JsonWriter& out, const Request& request) {
  std::visit(Overload{
                 [&](const request::Hello& r) { out.member("token", r.token).member("version", r.version); },
                 [&](const request::Create& r) {
                   out.key("spec");
                   session_spec_write_json(out, r.spec);
                 },
                 [&](const request::CreatePrepared& r) {
                   out.key("spec");
                   session_spec_write_json(out, r.spec);
                   out.key("launch");
                   prepared_launch_write_json(out, r.launch);
                 },
                 [&](const request::ResolveBinding& r) { out.member("session_id", r.session_id); },
                 [&](const request::Binding& r) { out.member("session_id", r.session_id); },
                 [&](const request::Resume& r) {
                   out.member("session_id", r.session_id).member("cols", r.cols).member("rows", r.rows);
                 },
                 [&](const request::Attach& r) { out.member("session_id", r.session_id).member("from_seq", r.from_seq); },
                 [&](const request::Input& r) { out.member("session_id", r.session_id).member("data", r.data); },
                 [&](const request::SendInput& r) { out.member("session_id", r.session_id).member("data", r.data); },
                 [&](const request::Resize& r) {
                   out.member("session_id", r.session_id).member("cols", r.cols).member("rows", r.rows);
                 },
                 [&](const request::Terminate& r) { out.member("session_id", r.session_id); },
                 [&](const request::Forget& r) { out.member("session_id", r.session_id); },
                 [&](const auto&) {},
             },
             request);
}

Result<Request> read_fields(size_t index, const json& value) {
  // tag_value has already refused non-objects, so the reader is opened on an object.
  QH_TRY_ASSIGN(r, ObjectReader::open(value));
  switch (index) {
    case 0: {
      QH_TRY_ASSIGN(token, r.required<std::string>("token"));
      QH_TRY_ASSIGN(version, r.required<uint32_t>("version"));
      return Request(request::Hello{std::move(token), version});
    }
    case 1: {
      QH_TRY_ASSIGN(spec_value, r.required_value("spec"));
      QH_TRY_ASSIGN(spec, deserialize_session_spec(*spec_value));
      return Request(request::Create{std::move(spec)});
    }
    case 2: {
      QH_TRY_ASSIGN(spec_value, r.required_value("spec"));
      QH_TRY_ASSIGN(spec, deserialize_session_spec(*spec_value));
      QH_TRY_ASSIGN(launch_value, r.required_value("launch"));
      QH_TRY_ASSIGN(launch, deserialize_prepared_launch(*launch_value));
      return Request(request::CreatePrepared{std::move(spec), std::move(launch)});
    }
    // Requests without fields return here, before session_id is demanded.
    case 6: return Request(request::List{});
    case 11: return Request(request::Detach{});
    case 14: return Request(request::Shutdown{});
    default: break;
  }
  // Every remaining index (3, 4, 5, 7 to 10, 12, 13) needs session_id, so it is read once before
  // the second switch.
  QH_TRY_ASSIGN(id, r.required<std::string>("session_id"));
  switch (index) {
    case 3: return Request(request::ResolveBinding{std::move(id)});
    case 4: return Request(request::Binding{std::move(id)});
    case 5:
    case 10: {
      // cols and rows go through required_u16, so 65536 is refused with the field named in the
      // message.
      QH_TRY_ASSIGN(cols, daemon_json::required_u16(r, "cols"));
      QH_TRY_ASSIGN(rows, daemon_json::required_u16(r, "rows"));
      if (index == 5) return Request(request::Resume{std::move(id), cols, rows});
      return Request(request::Resize{std::move(id), cols, rows});
    }
    case 7: {
      QH_TRY_ASSIGN(from_seq, r.required<uint64_t>("from_seq"));
      return Request(request::Attach{std::move(id), from_seq});
    }
    case 8:
    case 9: {
      QH_TRY_ASSIGN(data, r.required<std::string>("data"));
      if (index == 8) return Request(request::Input{std::move(id), std::move(data)});
      return Request(request::SendInput{std::move(id), std::move(data)});
    }
    case 12: return Request(request::Terminate{std::move(id)});
    // Only index 13, forget, reaches here: variant_index returns values below 15, and every other
    // index has its own case.
    default: return Request(request::Forget{std::move(id)});
  }
}

}  // namespace

// request.index() selects the name; for example, a Resize, at index 10, gives "resize".
std::string_view request_type_name(const Request& request) { return kRequestTypes[request.index()]; }

Result<std::string> request_to_json(const Request& request) {
  JsonWriter out;
  out.begin_object();
  // The type is written first, then the alternative's fields in the order write_fields emits them.
  out.member("type", request_type_name(request));
  write_fields(out, request);
  out.end_object();
  return std::move(out).finish();
}

Result<Request> deserialize_daemon_request(std::string_view line) {
  // The tag is resolved before any field is read, so a missing, non-string or unknown type fails
  // first.
  QH_TRY_ASSIGN(value, json_parse_fast(line));
  QH_TRY_ASSIGN(type, daemon_json::tag_value(value, "type", "internally tagged enum Request"));
  QH_TRY_ASSIGN(index, daemon_json::variant_index(type, kRequestTypes));
  return read_fields(index, value);
}

}  // namespace qh
