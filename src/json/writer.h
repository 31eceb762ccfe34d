#pragma once
// The program's one JSON writer. Every record, line and document the program
// prints or stores goes through here, so escaping, number text and layout are
// the same everywhere.
//
// Two layouts: compact (no white space at all) and pretty (two-space
// indentation, ": " after a key, empty containers as "{}" and "[]").
// Objects keep the order their members are written in, unless begun as
// sorted: then the members are collected and printed in ascending byte order
// of their keys when the object ends.
//
// Faults (a non-finite number, a key outside an object, an unbalanced end)
// do not throw: the first one is kept and `finish()` returns it, so a record
// writer can write straight through and check once.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace qh {

enum class JsonStyle { Compact, Pretty };
enum class JsonObjectOrder { Declared, Sorted };

class JsonWriter {
 public:
  explicit JsonWriter(JsonStyle style = JsonStyle::Compact);
  // Writes into `storage`'s memory (whatever it held is cleared), so that a
  // caller writing large values one after another reuses one buffer: finish()
  // hands it back.
  JsonWriter(JsonStyle style, std::string storage);

  JsonWriter& begin_object(JsonObjectOrder order = JsonObjectOrder::Declared);
  JsonWriter& begin_sorted_object() { return begin_object(JsonObjectOrder::Sorted); }
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();

  // The key of the next member; only inside an object, before each value.
  JsonWriter& key(std::string_view name);

  JsonWriter& null();
  JsonWriter& value(std::nullptr_t) { return null(); }
  JsonWriter& value(bool b);
  JsonWriter& value(std::string_view s);
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
  // Shortest text that reads back as the same double; integral values keep
  // ".0". NaN and infinities are refused (the writer's error), never null.
  JsonWriter& value(double d);
  JsonWriter& value(float f) { return value(static_cast<double>(f)); }

  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
             std::is_signed_v<T>)
  JsonWriter& value(T n) {
    return int_value(static_cast<int64_t>(n));
  }
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
             std::is_unsigned_v<T>)
  JsonWriter& value(T n) {
    return uint_value(static_cast<uint64_t>(n));
  }

  // Absent optional values are written as null.
  template <typename T>
  JsonWriter& value(const std::optional<T>& v) {
    return v ? value(*v) : null();
  }

  // A list of texts (or numbers) as an array.
  template <typename T>
  JsonWriter& value(const std::vector<T>& items) {
    begin_array();
    for (const auto& item : items) value(item);
    return end_array();
  }

  // An in-memory JSON value, written with this writer's layout and number
  // and string rules. Its objects print in ascending byte order of their keys
  // (the order such values keep).
  JsonWriter& json_value(const nlohmann::json& v);

  // key(name) followed by the value.
  template <typename T>
  JsonWriter& member(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }
  JsonWriter& member_null(std::string_view name) { return key(name).null(); }
  JsonWriter& member_json(std::string_view name, const nlohmann::json& v) {
    key(name);
    return json_value(v);
  }

  // Sets the writer's error (the first one wins) so that `finish()` fails.
  // For record writers that meet a value they cannot write (a path that is
  // not UTF-8, say) in the middle of a record.
  void fail(AppError error);
  bool failed() const { return error_.has_value(); }

  // The text of the one complete value written, or the first fault.
  Result<std::string> finish() &&;

 private:
  struct Frame {
    bool is_object = false;
    bool sorted = false;
    bool has_member = false;   // anything written inside yet
    bool expect_value = false; // a key was written, its value is due
    // Sorted objects: each member's key and text, emitted when the object ends.
    std::vector<std::pair<std::string, std::string>> members;
    std::string pending_key;
  };

  JsonWriter& int_value(int64_t n);
  JsonWriter& uint_value(uint64_t n);
  template <typename N>
  JsonWriter& integer_value(N n);
  // Opens a value position; false when no value may be written here.
  bool start_value();
  void end_value();
  void newline_indent(size_t depth);
  std::string& out();
  void misuse(std::string_view what);

  JsonStyle style_;
  std::string text_;
  std::vector<Frame> stack_;
  // Member texts of sorted objects being collected, innermost last.
  std::vector<std::string> buffers_;
  bool done_ = false;
  std::optional<AppError> error_;
};

// One JSON value as text, with the given layout.
Result<std::string> json_to_string(const nlohmann::json& v, JsonStyle style = JsonStyle::Compact);

// Appends a JSON string literal (quotes included) for `s`: standard escapes,
// other control characters as \u00xx with lower-case hex digits, non-ASCII
// UTF-8 as it is, and invalid UTF-8 replaced by U+FFFD.
void json_append_string(std::string& out, std::string_view s);

// The writer's text of a finite double; nothing for NaN or an infinity.
std::optional<std::string> json_double_text(double d);

}  // namespace qh
