#pragma once
// Small reading helpers shared by the daemon's record readers (private to
// src/daemon/; the field rules themselves are the JSON reader's).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/strict_reader.h"

namespace qh::daemon_json {

// A required unsigned 16-bit member ("invalid value: integer `65536`,
// expected u16 for field `cols`").
Result<uint16_t> required_u16(ObjectReader& r, std::string_view key);
// Refuses any member of `v` outside `declared` (and outside `also_allowed`,
// a tag read separately), naming the declared keys.
Status refuse_unknown(const nlohmann::json& v, std::span<const std::string_view> declared,
                      std::string_view also_allowed = {});
// The tag member `key` of an object as a string: "missing field `{key}`" when
// absent, a type error when not a string.
Result<std::string> tag_value(const nlohmann::json& v, std::string_view key, std::string_view expecting);
// The index of `value` in `names`, or "unknown variant `{}`, expected ...".
Result<size_t> variant_index(std::string_view value, std::span<const std::string_view> names);

}  // namespace qh::daemon_json
