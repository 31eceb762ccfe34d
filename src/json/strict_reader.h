#pragma once
// The program's one strict JSON reader, and the field-by-field helper that
// record readers use on what it returns.
//
// Parsing is strict: one value with nothing but white space around it (every
// byte is read, and a NUL byte anywhere is refused), a key given twice in one
// object refused, integers kept exact (a number with a fraction or an
// exponent is a float; an integer beyond 64 bits is refused rather than
// rounded), strings must be valid UTF-8, and containers may nest at most
// `kJsonMaxDepth` levels so hostile input cannot exhaust the stack.
// Errors read like "duplicate field `id` at line 3 column 9".
//
// Values are nlohmann::json: its objects keep their keys in ascending byte
// order. Callers that look inside a value include <nlohmann/json.hpp> in
// their .cpp file.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "json/locate.h"

namespace qh {

// Arrays and objects nested deeper than this are refused: 128 levels or more
// is a parse failure.
inline constexpr size_t kJsonMaxDepth = 127;

struct JsonParseOptions {
  size_t max_depth = kJsonMaxDepth;
  // Off: a key given twice fails with "duplicate field `{}`". On: the later
  // value replaces the earlier one, for the few readers that say so.
  bool last_duplicate_wins = false;
  // The line the text starts on in its file, for the positions in messages
  // about one line of a larger text.
  size_t first_line = 1;
};

// Parses `text` as exactly one JSON value.
Result<nlohmann::json> json_parse_strict(std::string_view text, const JsonParseOptions& options = {});

// Reads a text of JSON Lines: each line that is not blank is parsed on its
// own and handed to `on_line` with its 1-based line number; a line that does
// not parse gets its error (positions counted in the whole text) and the
// following lines are still read. A final line without a line feed counts;
// blank lines (only white space) are skipped.
void json_lines_for_each(std::string_view text,
                         const std::function<void(size_t line_number, Result<nlohmann::json>&& value)>& on_line,
                         const JsonParseOptions& options = {});

// --- Messages of the record readers -------------------------------------

// How a value is described when it is not what a reader wanted:
// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string json_describe(const nlohmann::json& v);
// "invalid type: {found}, expected {expected}".
AppError json_invalid_type(const nlohmann::json& found, std::string_view expected);
// "invalid value: {found}, expected {expected}".
AppError json_invalid_value(const nlohmann::json& found, std::string_view expected);
// "missing field `{name}`".
AppError json_missing_field(std::string_view name);
// Names in backticks: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string json_expected_names(std::span<const std::string_view> names);
// "unknown field `{name}`, expected {names}", or ", there are no fields".
AppError json_unknown_field(std::string_view name, std::span<const std::string_view> expected);
// "unknown variant `{value}`, expected {names}", or ", there are no variants".
AppError json_unknown_variant(std::string_view value, std::span<const std::string_view> expected);

// --- Typed reads of single values ----------------------------------------

// Reads a value as T, with the invalid-type/invalid-value messages above.
// T is one of: std::string, bool, int64_t, int32_t, uint64_t, uint32_t,
// double (integers are accepted too), std::vector<std::string>.
template <typename T>
Result<T> json_get(const nlohmann::json& v);

// One of `words`, matched exactly: its index. Other strings fail with
// json_unknown_variant, other types with json_invalid_type.
Result<size_t> json_get_word(const nlohmann::json& v, std::span<const std::string_view> words);

// --- Field by field -------------------------------------------------------

// Reads the members of one object. Each read marks its key as known, in the
// order of the reads (which should be the record's declared order); finish()
// then refuses any member that was not read. Readers that skip unknown
// members simply do not call finish().
//
// Errors: "missing field `{}`"; type errors as json_get's, followed by
// " for field `{}`"; unknown members as json_unknown_field.
//
// The reader keeps a reference to the object: the value must outlive it.
//
// A reader opened with open_at knows where its object lies in the document
// and puts that place (JsonErrorPlace) on each of its errors, so the owner
// of the text can say at which line and column it went wrong.
class ObjectReader {
 public:
  // Fails with "invalid type: {}, expected {expecting}" when `v` is not an
  // object ("a map" unless the record names itself, e.g. "struct Launch").
  static Result<ObjectReader> open(const nlohmann::json& v, std::string_view expecting = "a map");
  static Result<ObjectReader> open_at(const nlohmann::json& v, JsonPath path, std::string_view expecting = "a map");
  // A temporary would die before the reader is done with it.
  static Result<ObjectReader> open(const nlohmann::json&& v, std::string_view expecting = "a map") = delete;
  static Result<ObjectReader> open_at(const nlohmann::json&& v, JsonPath path,
                                      std::string_view expecting = "a map") = delete;

  // The place of the member `key`, for readers of nested records.
  JsonPath path_to(std::string_view key) const { return json_path_child(path_, key); }
  // The error of a nested read of member `key`, placed there unless it
  // already names a place.
  AppError placed(std::string_view key, AppError error) const;

  // A required member of type T (see json_get).
  template <typename T>
  Result<T> required(std::string_view key);
  // An optional member: absent or null both give nothing.
  template <typename T>
  Result<std::optional<T>> optional(std::string_view key);

  // A member holding one of `words` (json_get_word): its index; the
  // optional form gives nothing when it is absent or null.
  Result<size_t> required_word(std::string_view key, std::span<const std::string_view> words);
  Result<std::optional<size_t>> optional_word(std::string_view key, std::span<const std::string_view> words);

  // The member's raw value, for nested records and enumerations; required
  // fails when it is absent, optional gives nullptr when absent or null.
  Result<const nlohmann::json*> required_value(std::string_view key);
  const nlohmann::json* optional_value(std::string_view key);
  // A member that must be an object (or an array), handed back as it is.
  Result<const nlohmann::json*> required_object(std::string_view key);
  Result<const nlohmann::json*> required_array(std::string_view key);

  // Marks a key as known without reading it (a member read elsewhere).
  void expect(std::string_view key);
  bool has(std::string_view key) const;

  // Refuses members that were not read, naming the keys read so far.
  Status finish() const;
  // Refuses members not in `declared`, naming exactly those keys (an empty
  // list gives "there are no fields").
  Status finish(std::initializer_list<std::string_view> declared) const;

 private:
  explicit ObjectReader(const nlohmann::json& object, JsonPath path = {})
      : object_(&object), path_(std::move(path)) {}
  const nlohmann::json* find(std::string_view key);
  Status check_known(std::span<const std::string_view> names) const;

  const nlohmann::json* object_;
  std::vector<std::string> known_;
  JsonPath path_;
};

// The types the typed reads serve (instantiated once, in the reader).
#define QH_JSON_READ_TYPE(T)                                                        \
  extern template Result<T> json_get<T>(const nlohmann::json&);                   \
  extern template Result<T> ObjectReader::required<T>(std::string_view);           \
  extern template Result<std::optional<T>> ObjectReader::optional<T>(std::string_view);
QH_JSON_READ_TYPE(std::string)
QH_JSON_READ_TYPE(bool)
QH_JSON_READ_TYPE(int64_t)
QH_JSON_READ_TYPE(int32_t)
QH_JSON_READ_TYPE(uint64_t)
QH_JSON_READ_TYPE(uint32_t)
QH_JSON_READ_TYPE(double)
QH_JSON_READ_TYPE(std::vector<std::string>)
#undef QH_JSON_READ_TYPE

}  // namespace qh
