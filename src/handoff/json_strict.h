#pragma once
// Strict reading of the small JSON records of handoffs, checkpoints and the
// ledger. Included by their .cpp files only (it brings in the JSON library).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qh {

struct StrictJson {
  nlohmann::json value;
  // Every key that occurred more than once in one object, as the chain of
  // object keys that leads to it with the repeated key last. Objects that sit
  // inside arrays are not tracked.
  std::vector<std::vector<std::string>> repeated_keys;

  bool key_repeated(const std::vector<std::string>& chain) const;
};

// One complete JSON value with only JSON white space (space, tab, line feed,
// carriage return) around it. Nothing on a syntax error, on a byte order
// mark, or when containers nest deeper than `max_depth`.
std::optional<StrictJson> parse_json_strict(std::string_view text, size_t max_depth = 64);

// A JSON number that is a non-negative integer written without fraction or
// exponent and fits in 64 bits.
std::optional<uint64_t> json_as_u64(const nlohmann::json& v);

}  // namespace qh
