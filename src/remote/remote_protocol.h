#pragma once
// The exchange between `quillhart remote` on one machine and `quillhart
// remote helper` on another: one request line in, one reply line out. Both
// sides read, write, check and digest requests here, so they agree on every
// byte.
//
// Only the remote module includes this header (it carries the JSON value of
// a reply's result).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "daemon/protocol/session_types.h"

namespace qh {

// A request or reply line may not reach this many bytes with its line feed.
inline constexpr size_t kRemoteFrameLimit = 1'048'576;
// The most bytes one `send` may type.
inline constexpr size_t kRemoteInputLimit = 65'536;
// The longest workspace path a request may name.
inline constexpr size_t kRemotePathLimit = 4096;

// One operation on the host's sessions, tagged by `kind`. Each kind uses only
// the fields its comment names; the rest keep their defaults.
struct RemoteOperation {
  enum class Kind : uint8_t { List, Create, Read, Send, Resize, Stop, Resume, RequestStatus };
  Kind kind = Kind::List;
  TerminalTarget target;   // Create
  uint16_t cols = 0;       // Create, Resize, Resume
  uint16_t rows = 0;       // Create, Resize, Resume
  std::string session_id;  // Read, Send, Resize, Stop, Resume
  uint64_t from_seq = 0;   // Read
  std::string data;        // Send: standard base64 of the bytes to type
  std::string request_id;  // RequestStatus: the id of an earlier request

  bool operator==(const RemoteOperation&) const = default;
};

// "list", "create", "read", "send", "resize", "stop", "resume" or
// "requestStatus".
std::string_view remote_operation_kind_name(RemoteOperation::Kind kind);
// Whether the kind changes state on the host (and so takes a receipt).
bool remote_operation_is_mutation(RemoteOperation::Kind kind);

struct RemoteRequest {
  std::string id;         // a UUID text, kept exactly as received
  std::string workspace;  // absolute project path on the host
  RemoteOperation operation;

  bool operator==(const RemoteRequest&) const = default;
};

struct RemoteReply {
  std::string id;
  nlohmann::json result;             // null when `error` is set
  std::optional<std::string> error;  // nothing on success
  bool uncertain = false;

  bool operator==(const RemoteReply&) const = default;
};

// Reads one request from a line (its line feed may follow the object; so
// may white space). Refuses bad JSON, unknown, missing and repeated keys, an
// unknown kind and numbers out of range with the JSON reader's messages.
Result<RemoteRequest> remote_request_from_json(std::string_view line);

// The canonical text of a request: compact, keys in the fixed order (`id`,
// `workspace`, `operation`; `kind` first inside the operation, then its
// fields), strings escaped the one way. The digest's input, and the line the
// client sends.
Result<std::string> remote_request_to_json(const RemoteRequest& request);
// The lower-case hexadecimal SHA-256 of the canonical text.
Result<std::string> remote_request_digest(const RemoteRequest& request);

// The first rule the request breaks, in order: its identity, the workspace,
// then the operation's own rules.
Status remote_request_validate(const RemoteRequest& request);

// The reply as one compact line without its line feed: `id`, `result`,
// `error`, `uncertain` in this order.
Result<std::string> remote_reply_to_json(const RemoteReply& reply);
// Reads a reply: exactly the four keys, only white space after the object.
Result<RemoteReply> remote_reply_from_json(std::string_view text);
Result<RemoteReply> remote_reply_from_value(const nlohmann::json& value);
// The reply as a JSON value, keys in ascending order (a recalled reply
// inside another reply's result).
nlohmann::json remote_reply_to_value(const RemoteReply& reply);

// A reply answering `id` with `result`.
RemoteReply remote_success_reply(std::string id, nlohmann::json result);
// A reply answering `id` with the error: its message and causes joined by
// ": ", with secrets redacted.
RemoteReply remote_error_reply(std::string id, const AppError& error, bool uncertain);

}  // namespace qh
