#pragma once
// The eleven responses the session daemon sends: replies to requests and, on
// an attached connection, the session's output and events. One compact JSON
// object per line, tagged by "type".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "daemon/protocol/provider_binding.h"
#include "daemon/protocol/session_types.h"
#include "limits/limit_event.h"

namespace qh {

namespace response {
struct Ok { bool operator==(const Ok&) const = default; };
struct Created { SessionInfo session; bool operator==(const Created&) const = default; };
struct Sessions { std::vector<SessionInfo> sessions; bool operator==(const Sessions&) const = default; };
struct Binding { ProviderSessionBindingSnapshot binding; bool operator==(const Binding&) const = default; };
struct Attached {
  std::optional<SeqGap> gap;
  uint64_t replay_end = 0;
  bool operator==(const Attached&) const = default;
};
// `data` is the output bytes in standard padded base64, as it travels.
struct Output {
  uint64_t seq = 0;
  std::string data;
  bool operator==(const Output&) const = default;
};
struct Limit { LimitEvent event; bool operator==(const Limit&) const = default; };
struct Live { bool operator==(const Live&) const = default; };
struct Exited { std::optional<uint32_t> code; bool operator==(const Exited&) const = default; };
struct Lagged { uint64_t next_seq = 0; bool operator==(const Lagged&) const = default; };
struct Error { std::string message; bool operator==(const Error&) const = default; };
}  // namespace response

using Response = std::variant<response::Ok, response::Created, response::Sessions, response::Binding,
                              response::Attached, response::Output, response::Limit, response::Live,
                              response::Exited, response::Lagged, response::Error>;

// An `output` response for raw bytes (encodes them).
Response response_output(uint64_t seq, std::string_view bytes);
// Appends the frame of an `output` response for raw bytes, line feed
// included: the text response_to_json gives for response_output(seq, bytes),
// built without a copy of the encoded bytes.
void append_output_frame(std::string& out, uint64_t seq, std::string_view bytes);
// An `error` response carrying the error's message and causes joined by ": ".
Response response_error(const AppError& error);

// The tag of a response ("ok", "created", ...).
std::string_view response_type_name(const Response& response);
// The response as compact JSON text without the line feed; fails with
// "path contains invalid UTF-8 characters" (or another writer's error).
Result<std::string> response_to_json(const Response& response);
// Reads one response from the text of one line (line feed included). Strict
// about the kind and its required members, skips members it does not know.
Result<Response> response_from_json(std::string_view line);
// The one-line diagnostic form ("Exited { code: Some(3) }"), for error
// messages and logs only.
std::string response_debug(const Response& response);

}  // namespace qh
