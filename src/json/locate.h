#pragma once
// Where in a JSON document a record reader's error belongs. Readers of
// stored records work on parsed values, which keep no positions; they carry
// the path of the value an error is about, and the owner of the text turns
// it into "at line L column C" once an error has happened.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"

namespace qh {

// One step down a document: an object member by key, or an array element.
struct JsonPathStep {
  std::string key;
  std::optional<size_t> index;
  bool operator==(const JsonPathStep&) const = default;
};
using JsonPath = std::vector<JsonPathStep>;

JsonPath json_path_child(const JsonPath& path, std::string_view key);
JsonPath json_path_element(const JsonPath& path, size_t index);

// The payload of a record reader's error: the value it is about, or with
// `key` the key of that member (an unknown field).
struct JsonErrorPlace {
  JsonPath path;
  bool key = false;
};

// The error with a place attached, unless it already carries one (the
// innermost reader knows best).
AppError json_error_place(AppError error, JsonPath path, bool key = false);

// When the error carries a place found in `text`, the same error with
// " at line L column C" (the end of that value or key) appended to its
// innermost message; otherwise the error unchanged.
AppError json_error_locate(AppError error, std::string_view text);

// The byte offset just past the value at `path` (or its key) in `text`, or
// nothing when the text holds no such value.
std::optional<size_t> json_locate_offset(std::string_view text, const JsonPath& path, bool key = false);

}  // namespace qh
