#pragma once
// The fifteen requests a client sends the session daemon, one compact JSON
// object per line tagged by "type".

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "daemon/protocol/prepared_launch.h"
#include "daemon/protocol/session_types.h"

namespace qh {

namespace request {
struct Hello { std::string token; uint32_t version = 0; bool operator==(const Hello&) const = default; };
struct Create { SessionSpec spec; bool operator==(const Create&) const = default; };
struct CreatePrepared {
  SessionSpec spec;
  PreparedSessionLaunch launch;
  bool operator==(const CreatePrepared&) const = default;
};
struct ResolveBinding { std::string session_id; bool operator==(const ResolveBinding&) const = default; };
struct Binding { std::string session_id; bool operator==(const Binding&) const = default; };
struct Resume {
  std::string session_id;
  uint16_t cols = 0;
  uint16_t rows = 0;
  bool operator==(const Resume&) const = default;
};
struct List { bool operator==(const List&) const = default; };
struct Attach {
  std::string session_id;
  uint64_t from_seq = 0;
  bool operator==(const Attach&) const = default;
};
// `data` is the bytes in standard padded base64, as it travels; the daemon
// decodes it (base64_decode) and refuses text that is not canonical.
struct Input { std::string session_id; std::string data; bool operator==(const Input&) const = default; };
struct SendInput { std::string session_id; std::string data; bool operator==(const SendInput&) const = default; };
struct Resize {
  std::string session_id;
  uint16_t cols = 0;
  uint16_t rows = 0;
  bool operator==(const Resize&) const = default;
};
struct Detach { bool operator==(const Detach&) const = default; };
struct Terminate { std::string session_id; bool operator==(const Terminate&) const = default; };
struct Forget { std::string session_id; bool operator==(const Forget&) const = default; };
struct Shutdown { bool operator==(const Shutdown&) const = default; };
}  // namespace request

using Request = std::variant<request::Hello, request::Create, request::CreatePrepared, request::ResolveBinding,
                             request::Binding, request::Resume, request::List, request::Attach, request::Input,
                             request::SendInput, request::Resize, request::Detach, request::Terminate,
                             request::Forget, request::Shutdown>;

// The tag of a request ("hello", "createPrepared", ...).
std::string_view request_type_name(const Request& request);
// The request as compact JSON text ("type" first, then the fields in their
// order), without the line feed. Fails with the writers' errors.
Result<std::string> request_to_json(const Request& request);
// Reads one request from the text of one line (its line feed included):
// "unknown variant `{}`, expected one of `hello`, ...", "missing field `{}`",
// "duplicate field `{}`", type and range errors, "trailing characters".
Result<Request> deserialize_daemon_request(std::string_view line);

}  // namespace qh
