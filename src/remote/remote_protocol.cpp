/*
 * Reads and writes the JSON form of remote requests and replies. A request carries an id, a
 * workspace and an operation whose kind decides which other members must be present. Reading is
 * strict: each kind accepts exactly its own members, and finish refuses any other key. Writing
 * emits the same members in the same shapes, and the SHA-256 of that output is the request digest.
 * Parsing checks only shapes and types; remote_request_validate checks identities, sizes and
 * limits. Error replies are redacted before they are sent.
 */
#include "remote/remote_protocol.h"

#include <array>
#include <limits>

#include "core/hash.h"
#include "core/random.h"
#include "core/text.h"
#include "json/strict_reader.h"
#include "json/writer.h"
#include "redact/redact.h"

namespace qh {

namespace {

using Kind = RemoteOperation::Kind;

// The order must match the RemoteOperation::Kind enumerators, because the index is cast to Kind
// when reading and used to look up the name when writing.
constexpr std::array<std::string_view, 8> kOperationKinds = {"list", "create", "read",   "send",
                                                             "resize", "stop", "resume", "requestStatus"};
// Index 1 is "shell"; read_remote_target relies on that.
constexpr std::array<std::string_view, 2> kTargetKinds = {"agent", "shell"};

// Keeps the raw value only so the error can quote it; for example, 70000 is rejected as out of
// range for u16.
Result<uint16_t> read_u16_member(ObjectReader& r, std::string_view key) {
  QH_TRY_ASSIGN(raw, r.required_value(key));
  QH_TRY_ASSIGN(n, r.required<uint64_t>(key));
  if (n > std::numeric_limits<uint16_t>::max()) {
    return AppError(json_invalid_value(*raw, "u16").message() + " for field `" + std::string(key) + "`");
  }
  return static_cast<uint16_t>(n);
}

// {"kind":"agent","agent":NAME} or {"kind":"shell"}, nothing else.
Result<TerminalTarget> read_remote_target(const nlohmann::json& v) {
  QH_TRY_ASSIGN(r, ObjectReader::open(v, "struct TerminalTarget"));
  QH_TRY_ASSIGN(kind, r.required_word("kind", kTargetKinds));
  // A shell target takes no member besides kind. An agent target needs "agent" set to a name that
  // agent_kind_visit_name accepts.
  if (kind == 1) {
    QH_TRY_STATUS(r.finish({"kind"}));
    return TerminalTarget::shell();
  }
  QH_TRY_ASSIGN(name, r.required<std::string>("agent"));
  QH_TRY_ASSIGN(agent, agent_kind_visit_name(name));
  QH_TRY_STATUS(r.finish({"kind", "agent"}));
  return TerminalTarget::of(agent);
}

// Both lambdas capture r and op by reference, so each case that uses them fills op and consumes
// members from the same reader before finish.
Result<RemoteOperation> read_operation(const nlohmann::json& v) {
  QH_TRY_ASSIGN(r, ObjectReader::open(v, "struct Operation"));
  QH_TRY_ASSIGN(kind_index, r.required_word("kind", kOperationKinds));
  RemoteOperation op;
  // The cast is sound because required_word returns an index into kOperationKinds.
  op.kind = static_cast<Kind>(kind_index);
  auto session = [&]() -> Status {
    QH_TRY_ASSIGN(id, r.required<std::string>("sessionId"));
    op.session_id = std::move(id);
    return ok_status();
  };
  auto size = [&]() -> Status {
    // Only the u16 range is checked here; the 1–1000 bounds are applied later by
    // remote_request_validate.
    QH_TRY_ASSIGN(cols, read_u16_member(r, "cols"));
    QH_TRY_ASSIGN(rows, read_u16_member(r, "rows"));
    op.cols = cols;
    op.rows = rows;
    return ok_status();
  };
  switch (op.kind) {
    case Kind::List: QH_TRY_STATUS(r.finish({"kind"})); break;
    case Kind::Create: {
      QH_TRY_ASSIGN(target, r.required_value("target"));
      QH_TRY_ASSIGN(t, read_remote_target(*target));
      op.target = t;
      QH_TRY_STATUS(size());
      QH_TRY_STATUS(r.finish({"kind", "target", "cols", "rows"}));
      break;
    }
    case Kind::Read: {
      QH_TRY_STATUS(session());
      QH_TRY_ASSIGN(from, r.required<uint64_t>("fromSeq"));
      op.from_seq = from;
      QH_TRY_STATUS(r.finish({"kind", "sessionId", "fromSeq"}));
      break;
    }
    case Kind::Send: {
      QH_TRY_STATUS(session());
      // The data stays as base64 text; it is decoded and measured only during validation.
      QH_TRY_ASSIGN(data, r.required<std::string>("data"));
      op.data = std::move(data);
      QH_TRY_STATUS(r.finish({"kind", "sessionId", "data"}));
      break;
    }
    case Kind::Resize:
    case Kind::Resume:
      QH_TRY_STATUS(session());
      QH_TRY_STATUS(size());
      QH_TRY_STATUS(r.finish({"kind", "sessionId", "cols", "rows"}));
      break;
    case Kind::Stop:
      QH_TRY_STATUS(session());
      QH_TRY_STATUS(r.finish({"kind", "sessionId"}));
      break;
    case Kind::RequestStatus: {
      QH_TRY_ASSIGN(id, r.required<std::string>("requestId"));
      op.request_id = std::move(id);
      QH_TRY_STATUS(r.finish({"kind", "requestId"}));
      break;
    }
  }
  return op;
}

// Writes exactly the members read_operation requires for each kind, so written requests parse
// back. Fields that a kind does not use are left out.
void write_operation(JsonWriter& w, const RemoteOperation& op) {
  w.begin_object().member("kind", remote_operation_kind_name(op.kind));
  switch (op.kind) {
    case Kind::List: break;
    case Kind::Create:
      w.key("target");
      terminal_target_write_json(w, op.target);
      w.member("cols", op.cols).member("rows", op.rows);
      break;
    case Kind::Read: w.member("sessionId", op.session_id).member("fromSeq", op.from_seq); break;
    case Kind::Send: w.member("sessionId", op.session_id).member("data", op.data); break;
    case Kind::Resize:
    case Kind::Resume:
      w.member("sessionId", op.session_id).member("cols", op.cols).member("rows", op.rows);
      break;
    case Kind::Stop: w.member("sessionId", op.session_id); break;
    case Kind::RequestStatus: w.member("requestId", op.request_id); break;
  }
  w.end_object();
}

// Both bounds are inclusive: 1 and 1000 pass, 0 and 1001 fail.
Status check_terminal_size(uint16_t cols, uint16_t rows) {
  if (cols < 1 || cols > 1000 || rows < 1 || rows > 1000) {
    return AppError("Terminal size must be between 1 and 1000");
  }
  return ok_status();
}

Status check_session_identity(const std::string& id) {
  if (!uuid_parse(id).ok()) return AppError("Invalid managed session identity");
  return ok_status();
}

}  // namespace

std::string_view remote_operation_kind_name(Kind kind) { return kOperationKinds[static_cast<size_t>(kind)]; }

// List, Read and RequestStatus change nothing, so they return false.
bool remote_operation_is_mutation(Kind kind) {
  return kind == Kind::Create || kind == Kind::Send || kind == Kind::Resize || kind == Kind::Stop ||
         kind == Kind::Resume;
}

// All members are read before finish, so a missing member is reported ahead of an unknown key, and
// the request is filled only once everything has parsed.
Result<RemoteRequest> remote_request_from_json(std::string_view line) {
  QH_TRY_ASSIGN(value, json_parse_strict(line));
  QH_TRY_ASSIGN(r, ObjectReader::open(value, "struct RemoteRequest"));
  RemoteRequest request;
  QH_TRY_ASSIGN(id, r.required<std::string>("id"));
  QH_TRY_ASSIGN(workspace, r.required<std::string>("workspace"));
  QH_TRY_ASSIGN(op_value, r.required_value("operation"));
  QH_TRY_ASSIGN(op, read_operation(*op_value));
  QH_TRY_STATUS(r.finish({"id", "workspace", "operation"}));
  request.id = std::move(id);
  request.workspace = std::move(workspace);
  request.operation = std::move(op);
  return request;
}

// The digest is computed over this output, so any change to member order or formatting changes the
// digest of every request.
Result<std::string> remote_request_to_json(const RemoteRequest& request) {
  JsonWriter w;
  w.begin_object().member("id", request.id).member("workspace", request.workspace).key("operation");
  write_operation(w, request.operation);
  w.end_object();
  return std::move(w).finish();
}

// The hash covers the re-serialized request, not the received text, so parsed inputs that differ
// only in whitespace or member order give the same digest.
Result<std::string> remote_request_digest(const RemoteRequest& request) {
  QH_TRY_ASSIGN(text, remote_request_to_json(request));
  return sha256_hex(text);
}

// The workspace only needs to be absolute, within kRemotePathLimit and free of control codes. For
// Send, invalid base64 fails, and the limit applies to the decoded byte count, not to the text
// length.
Status remote_request_validate(const RemoteRequest& request) {
  if (!uuid_parse(request.id).ok()) return AppError("Invalid request identity");
  const std::string& ws = request.workspace;
  if (ws.empty() || ws.front() != '/' || ws.size() > kRemotePathLimit || has_control_code(ws)) {
    return AppError("Invalid remote project path");
  }
  const RemoteOperation& op = request.operation;
  switch (op.kind) {
    case Kind::List: return ok_status();
    case Kind::Create: return check_terminal_size(op.cols, op.rows);
    case Kind::Read:
    case Kind::Stop: return check_session_identity(op.session_id);
    case Kind::Send: {
      QH_TRY_STATUS(check_session_identity(op.session_id));
      QH_TRY_ASSIGN(bytes, base64_decode(op.data));
      if (bytes.size() > kRemoteInputLimit) return AppError("Remote input is limited to 64 KiB");
      return ok_status();
    }
    case Kind::Resize:
    case Kind::Resume:
      QH_TRY_STATUS(check_session_identity(op.session_id));
      return check_terminal_size(op.cols, op.rows);
    case Kind::RequestStatus:
      if (!uuid_parse(op.request_id).ok()) return AppError("Invalid request identity");
      return ok_status();
  }
  return ok_status();
}

// The result is embedded as JSON; error and uncertain are always written.
Result<std::string> remote_reply_to_json(const RemoteReply& reply) {
  JsonWriter w;
  w.begin_object().member("id", reply.id).member_json("result", reply.result);
  w.member("error", reply.error).member("uncertain", reply.uncertain).end_object();
  return std::move(w).finish();
}

// The "error" key must be present but may be null; a missing key is refused even though the value
// is optional.
Result<RemoteReply> remote_reply_from_value(const nlohmann::json& value) {
  QH_TRY_ASSIGN(r, ObjectReader::open(value, "struct RemoteReply"));
  QH_TRY_ASSIGN(id, r.required<std::string>("id"));
  QH_TRY_ASSIGN(result, r.required_value("result"));
  QH_TRY_ASSIGN(error, r.optional<std::string>("error"));
  if (!r.has("error")) return json_missing_field("error");
  QH_TRY_ASSIGN(uncertain, r.required<bool>("uncertain"));
  QH_TRY_STATUS(r.finish({"id", "result", "error", "uncertain"}));
  return RemoteReply{std::move(id), *result, std::move(error), uncertain};
}

Result<RemoteReply> remote_reply_from_json(std::string_view text) {
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  return remote_reply_from_value(value);
}

// Produces the same four members as remote_reply_to_json, with a null error when there is none.
nlohmann::json remote_reply_to_value(const RemoteReply& reply) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = reply.id;
  out["result"] = reply.result;
  out["error"] = reply.error ? nlohmann::json(*reply.error) : nlohmann::json(nullptr);
  out["uncertain"] = reply.uncertain;
  return out;
}

RemoteReply remote_success_reply(std::string id, nlohmann::json result) {
  return RemoteReply{std::move(id), std::move(result), std::nullopt, false};
}

// The result is null, and the message is redacted before it is stored. uncertain is passed through
// unchanged from the caller.
RemoteReply remote_error_reply(std::string id, const AppError& error, bool uncertain) {
  return RemoteReply{std::move(id), nullptr, redact_secrets_to_string(error.to_string()), uncertain};
}

}  // namespace qh
