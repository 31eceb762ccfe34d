#pragma once
// A faster way to the same parsed value as json_parse_strict, for the
// readers that meet megabytes of JSON at a time (the daemon's session records
// and output frames). The text is parsed with simdjson first; whatever that
// path cannot vouch for exactly as the strict reader would (any error, a
// repeated key, a float, a deep nesting, a byte-order mark) is parsed again
// by json_parse_strict, so results and messages are the strict reader's.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace qh {

Result<nlohmann::json> json_parse_fast(std::string_view text);

// A parsed object with one large string member lifted out of it.
struct JsonLifted {
  nlohmann::json value;
  // The lifted member's text, when the fast path took it: the member is then
  // absent from `value`. A view into this thread's parser, valid until the
  // thread's next parse.
  std::optional<std::string_view> lifted;
};

// json_parse_fast for a text whose top-level object carries one member too
// large to copy (a record's output): when that member `key` is a string and
// the fast path takes the text, its text is handed over as a view instead of
// a copy. Otherwise `value` is exactly what json_parse_strict gives, with the
// member in place, and the caller reads it as usual (so errors and their
// order stay the strict reader's).
Result<JsonLifted> json_parse_fast_lifting(std::string_view text, std::string_view key);

// One boolean member of a top-level object, read without building the rest
// of the value (for records of megabytes read often): nothing when the
// member is missing; an error when the text is not JSON (the strict
// reader's message), not an object ("JSON value is not an object") or the
// member is not a boolean ("JSON member <key> is not a boolean").
Result<std::optional<bool>> json_member_bool(std::string_view text, std::string_view key);

}  // namespace qh
