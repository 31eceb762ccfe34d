#pragma once
// The desktop application's control socket as this program speaks it: one
// compact JSON object and a line feed per message, at most 1,048,576 bytes
// with the line feed both ways; a hello, then one call, each answered by
// one reply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/control_error.h"

namespace qh {

class FrameReader;

// The protocol version this client announces in its hello.
inline constexpr uint32_t kControlProtocolVersion = 1;

// {"kind":"hello","token":…,"version":…}
std::string control_hello_json(std::string_view token, uint32_t version = kControlProtocolVersion);
// {"kind":"call","id":…,"method":…,"params":…}
std::string control_call_json(uint64_t id, std::string_view method, const nlohmann::json& params);

// One reply of the application.
struct ControlResponse {
  enum class Kind : uint8_t { Ok, Result, Error };
  Kind kind = Kind::Ok;
  std::optional<uint64_t> id;  // Result: always; Error: when given and not null
  nlohmann::json result;       // Result only
  ControlError error;          // Error only
};

using ControlReply = std::variant<ControlResponse, ControlError>;

// Reads one reply line (its line feed may still be on it). Anything that is
// not exactly one reply object followed by white space is an internal error
// carrying the reader's message.
ControlReply control_response_parse(std::string_view line);

// Writes one request (its JSON text, without line feed) and reads one reply.
// A failure of the exchange is an internal error: "daemon frame exceeds
// 1048576 bytes" (nothing written, or a reply line without its line feed
// within the limit), "Quillhart closed the control socket" (closed before
// any byte), "unexpected end of file" (closed inside the line), the system's
// text for a write or read error. `timed_out` is set when the read failed
// because the socket's receive limit passed.
ControlReply control_exchange(int write_fd, FrameReader& reader, std::string request, bool* timed_out = nullptr);

}  // namespace qh
