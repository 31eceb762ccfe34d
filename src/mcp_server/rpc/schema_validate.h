#pragma once
// The small JSON-Schema evaluator that checks a tool's arguments before the
// tool runs: the keywords type, enum, const, minItems, maxItems, uniqueItems,
// items, required, properties, additionalProperties, minimum, maximum,
// minLength, maxLength, pattern and anyOf; every other keyword is ignored.
// Messages begin with the place of the value: "$", "$.repo", "$.ids[2]".

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace re2 {
class RE2;
}

namespace qh {

// Success, or the message of the first failure.
Status validate_against_schema(const nlohmann::json& value, const nlohmann::json& schema, const std::string& path);

// JSON equality as enum, const and uniqueItems see it: numbers equal only
// when stored the same way (so 5 and 5.0 differ).
bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b);
// True when some element equals an earlier one.
bool json_items_have_duplicate(std::span<const nlohmann::json> items);

// The compiled pattern, shared for the life of the process; the compiler's
// error for a pattern that does not compile (which is not kept).
Result<std::shared_ptr<const re2::RE2>> schema_pattern_cached(std::string_view pattern);

// 1 to 4096 bytes, no NUL, starting with "/", no "." or ".." segment.
bool is_clean_absolute_path(std::string_view text);

}  // namespace qh
