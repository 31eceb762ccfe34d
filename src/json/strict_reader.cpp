/*
 * Parses JSON text strictly into nlohmann::json and then offers typed reads of the result that
 * report their errors. parse_impl screens the raw bytes and drives json::sax_parse through
 * iterators that share a consumed-byte count with StrictSax. Afterwards it checks that every byte
 * was read. StrictSax builds the tree itself from a stack of open containers and keeps only the
 * first failure, with its line and column. The message builders, json_get and ObjectReader work on
 * the finished tree: ObjectReader looks up members, remembers each key it was asked for, and
 * finish() compares the object's members against those keys or a declared list.
 */
#include "json/strict_reader.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "json/text_position.h"
#include "json/writer.h"

namespace qh {

namespace {

using nlohmann::json;

// SAX handler that builds the value into `root_` as events arrive; returning false from any event
// stops the parse, and the reason is left in error().
class StrictSax {
 public:
  // `consumed` points at the byte count shared with the parse's iterators, so the handler can read
  // how far the parser has got at each event.
  StrictSax(std::string_view text, const JsonParseOptions& options, json& root, const size_t* consumed)
      : text_(text), options_(options), root_(root), consumed_(consumed) {}

  bool null() { return add(json(nullptr)); }
  bool boolean(bool b) { return add(json(b)); }
  bool number_integer(json::number_integer_t n) { return add(json(n)); }
  bool number_unsigned(json::number_unsigned_t n) { return add(json(n)); }
  bool number_float(json::number_float_t d, const json::string_t& token) {
    // The parser turns integers beyond 64 bits into floats; an exact
    // quantity silently rounded is worse than a refusal.
    const bool is_integer = token.find_first_of(".eE") == std::string::npos;
    // A token such as "18446744073709551616" has no '.', 'e' or 'E' and still arrives here, so it
    // is refused. So are infinite results such as "1e400".
    if (is_integer || !std::isfinite(d)) {
      // The count may already include the byte that ended the number; the check below moves the
      // reported position back onto the number's last digit.
      size_t end = *consumed_;
      // The parser reads one byte past a number unless the text ends there.
      if (end > 0 && end <= text_.size() && !is_digit(text_[end - 1])) --end;
      return fail("number out of range", end);
    }
    return add(json(d));
  }
  bool string(json::string_t& s) { return add(json(std::move(s))); }
  // Only binary formats produce this event; it cannot come from JSON text, and it is refused.
  bool binary(json::binary_t&) { return fail("binary values are not JSON", *consumed_); }

  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // An object event always precedes this, so the stack's top is the object being filled; `member_`
  // then tells place() where the following value goes.
  bool key(json::string_t& k) {
    auto& obj = stack_.back()->get_ref<json::object_t&>();
    auto it = obj.find(k);
    if (it != obj.end()) {
      if (!options_.last_duplicate_wins) return fail("duplicate field `" + utf8_lossy(k) + "`", *consumed_);
      // The existing map node is reused with its value reset. Because the object is a sorted map,
      // the member's position does not depend on which occurrence won.
      it->second = json();
      member_ = &it->second;
      return true;
    }
    member_ = &obj.emplace(std::move(k), json()).first->second;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // After the top-level value has closed, any further parse error means more text followed it.
    // This is reported as trailing characters rather than the library's reason.
    if (root_done_ && stack_.empty()) return fail("trailing characters", position);
    // A float too large for a double.
    if (ex.id == 406) return fail("number out of range", position);
    // The library's text carries its own tag and position; keep the reason.
    std::string what = ex.what();
    // Strips a leading "[json.exception...] " tag and then, below, a "parse error ...: " prefix.
    // For example, "[tag] parse error at x: bad token" becomes "bad token", and this code's own
    // position is added to it.
    if (what.starts_with("[json.exception.")) {
      const size_t close = what.find("] ");
      if (close != std::string::npos) what.erase(0, close + 2);
    }
    if (what.starts_with("parse error")) {
      const size_t colon = what.find(": ");
      if (colon != std::string::npos) what.erase(0, colon + 2);
    }
    return fail(utf8_lossy(what), position);
  }

  std::optional<AppError>& error() { return error_; }
  void set_first_line(size_t line) { first_line_ = line; }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Keeps only the first message, since later events can fail as a consequence of the first. It
  // still returns false so that the parser stops.
  bool fail(std::string message, size_t offset) {
    if (!error_) error_ = AppError(message + json_position_text(text_, offset, first_line_));
    return false;
  }

  // Returns where the value now lives. The pointers stay valid while it is open because nothing
  // else is pushed into its parent until it closes, and map nodes do not move.
  json* place(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      root_done_ = true;
      return &root_;
    }
    json* parent = stack_.back();
    // Inside an object, key() has just set `member_`, so the value is written into that member.
    if (parent->is_array()) {
      auto& arr = parent->get_ref<json::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    *member_ = std::move(v);
    return member_;
  }

  bool add(json&& v) {
    place(std::move(v));
    return true;
  }

  bool open(json::value_t type) {
    // With the default limit of 127, opening a container when 127 are already open gives 128 >
    // 127, which fails; 127 levels of nesting pass.
    if (stack_.size() + 1 > options_.max_depth) return fail("recursion limit exceeded", *consumed_);
    // Until the container closes, the whole value is not done.
    json* slot = place(json(type));
    // place() marks the root done when it stores a top-level value, but an open container is not
    // finished, so the mark is taken back here.
    root_done_ = false;
    stack_.push_back(slot);
    return true;
  }

  bool close() {
    // The parser pairs each end with a start, so the stack is never empty here.
    stack_.pop_back();
    if (stack_.empty()) root_done_ = true;
    return true;
  }

  // The full input, used to turn byte offsets into line and column positions.
  std::string_view text_;
  const JsonParseOptions& options_;
  json& root_;
  // Byte offset the parser has reached, written by the iterators; the handler only reads it.
  const size_t* consumed_;
  // Open containers, innermost last; empty when nothing is open.
  std::vector<json*> stack_;
  // Slot for the next value of the innermost object, set by key().
  json* member_ = nullptr;
  // True once a complete top-level value has been stored and nothing is open.
  bool root_done_ = false;
  size_t first_line_ = 1;
  // First failure only; empty while the parse is going well.
  std::optional<AppError> error_;
};

// `first_line` is added to line counts so that positions in messages about a single line match the
// line's place in its whole file.
Result<json> parse_impl(std::string_view text, const JsonParseOptions& options, size_t first_line) {
  // The library would skip a byte-order mark; JSON text is only white space
  // around one value.
  if (text.starts_with("\xEF\xBB\xBF")) {
    // Offset 1 reports the mark as line `first_line`, column 1.
    return AppError("expected value" + json_position_text(text, 1, first_line));
  }
  // The library's lexer takes a NUL byte for the end of the input and would
  // accept a value followed by NUL and anything at all.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    // A NUL at index 4, for example, is reported at offset 5, which is column 5 on a single-line
    // text.
    return AppError("NUL byte" + json_position_text(text, nul + 1, first_line));
  }
  json root;
  size_t consumed = 0;
  StrictSax sax(text, options, root, &consumed);
  sax.set_first_line(first_line);
  // Both iterators share the text's start pointer and `consumed`, which is what the handler, the
  // error positions and the final length check read.
  CountingIterator first(text.data(), text.data(), &consumed);
  CountingIterator last(text.data() + text.size(), text.data(), &consumed);
  bool ok = false;
  try {
    // strict=true makes the library demand the end of input after the value; comments are not
    // allowed.
    ok = json::sax_parse(first, last, &sax, json::input_format_t::json, /*strict=*/true,
                         /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    // Allocation failure or a library fault; never let it leave the reader.
    return AppError(std::string("could not parse JSON: ") + e.what());
  }
  // A handler error is preferred because it carries the specific reason. Without one, only the
  // generic message at the current byte count remains.
  if (!ok || sax.error()) {
    if (sax.error()) return std::move(*sax.error());
    return AppError("could not parse JSON" + json_position_text(text, consumed, first_line));
  }
  // Whatever made the parser stop early, a value is only accepted when every
  // byte of the text was read.
  if (consumed != text.size()) return AppError("trailing characters" + json_position_text(text, consumed, first_line));
  // An empty or all-blank text never reaches this line, because the parser fails without a value.
  return root;
}

// An empty line counts as blank. A '\r' is allowed so that a line ending in "\r\n" whose content
// is blank is skipped.
bool blank_line(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r') return false;
  }
  return true;
}

// Field names in messages are printed as given; a name read from a document
// may hold anything, so keep the message itself valid text.
std::string safe(std::string_view s) { return is_valid_utf8(s) ? std::string(s) : utf8_lossy(s); }

template <typename Int>
Result<Int> get_integer(const json& v, std::string_view expected) {
  // Unsigned is tested first, because nlohmann's is_number_integer() is also true for unsigned
  // values. Example: Int=int32_t and u=3000000000, which exceeds 2147483647, gives "invalid
  // value".
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return json_invalid_value(v, expected);
    return static_cast<Int>(u);
  }
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    // Unsigned targets refuse negatives before comparing, so a value such as -1 is never converted
    // into a huge unsigned number.
    if constexpr (std::is_unsigned_v<Int>) {
      if (i < 0) return json_invalid_value(v, expected);
      if (static_cast<uint64_t>(i) > std::numeric_limits<Int>::max()) return json_invalid_value(v, expected);
    } else {
      if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) {
        return json_invalid_value(v, expected);
      }
    }
    return static_cast<Int>(i);
  }
  // Floats reach this line even when they are whole, such as 2.0, and fail as "invalid type:
  // floating point ..., expected i32".
  return json_invalid_type(v, expected);
}

}  // namespace

// The column is the number of bytes between the line's start and `offset`. For "ab\ncd" with
// offset 4, the result is line first_line+1, column 1. Offsets past the end are clamped to the
// text's length.
std::string json_position_text(std::string_view text, size_t offset, size_t first_line) {
  offset = std::min(offset, text.size());
  size_t line = first_line;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

Result<json> json_parse_strict(std::string_view text, const JsonParseOptions& options) {
  return parse_impl(text, options, options.first_line);
}

void json_lines_for_each(std::string_view text,
                         const std::function<void(size_t, Result<json>&&)>& on_line,
                         const JsonParseOptions& options) {
  // Blank lines are still counted, so every line number matches the line's place in the whole
  // text.
  size_t line_number = 0;
  for (std::string_view line : text_lines(text)) {
    ++line_number;
    if (blank_line(line)) continue;
    // A line that fails does not stop the loop; its error is handed to `on_line` like a value.
    on_line(line_number, parse_impl(line, options, line_number));
  }
}

// --- Messages -------------------------------------------------------------

std::string json_describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case json::value_t::number_float:
      // When json_double_text gives no text for the number, the description shows "NaN".
      return "floating point `" + json_double_text(v.get<double>()).value_or("NaN") + "`";
    case json::value_t::string: {
      std::string out = "string ";
      json_append_string(out, v.get_ref<const std::string&>());
      return out;
    }
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    // Values discarded by the library describe themselves as "nothing".
    case json::value_t::discarded: break;
  }
  return "nothing";
}

AppError json_invalid_type(const json& found, std::string_view expected) {
  return AppError("invalid type: " + json_describe(found) + ", expected " + std::string(expected));
}

AppError json_invalid_value(const json& found, std::string_view expected) {
  return AppError("invalid value: " + json_describe(found) + ", expected " + std::string(expected));
}

AppError json_missing_field(std::string_view name) {
  return AppError("missing field `" + safe(name) + "`");
}

// With three or more names the list has no "or", only commas after "one of".
std::string json_expected_names(std::span<const std::string_view> names) {
  if (names.empty()) return "";
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

AppError json_unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  std::string msg = "unknown field `" + safe(name) + "`, ";
  msg += expected.empty() ? "there are no fields" : "expected " + json_expected_names(expected);
  return AppError(std::move(msg));
}

AppError json_unknown_variant(std::string_view value, std::span<const std::string_view> expected) {
  std::string msg = "unknown variant `" + safe(value) + "`, ";
  msg += expected.empty() ? "there are no variants" : "expected " + json_expected_names(expected);
  return AppError(std::move(msg));
}

// --- Typed reads ------------------------------------------------------------

template <typename T>
Result<T> json_get(const json& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return json_invalid_type(v, "a string");
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return json_invalid_type(v, "a boolean");
    return v.get<bool>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return get_integer<int64_t>(v, "i64");
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return get_integer<int32_t>(v, "i32");
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return get_integer<uint64_t>(v, "u64");
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return get_integer<uint32_t>(v, "u32");
  } else if constexpr (std::is_same_v<T, double>) {
    // Integers are numbers too; a record's float member may be written "15".
    if (!v.is_number()) return json_invalid_type(v, "f64");
    return v.get<double>();
  } else {
    static_assert(std::is_same_v<T, std::vector<std::string>>);
    if (!v.is_array()) return json_invalid_type(v, "a sequence");
    std::vector<std::string> out;
    out.reserve(v.size());
    // The first item that is not a string ends the read with that item's error, which does not say
    // which index it was.
    for (const auto& item : v) {
      QH_TRY_ASSIGN(s, json_get<std::string>(item));
      out.push_back(std::move(s));
    }
    return out;
  }
}

Result<size_t> json_get_word(const json& v, std::span<const std::string_view> words) {
  if (!v.is_string()) return json_invalid_type(v, "a string");
  const auto& word = v.get_ref<const std::string&>();
  for (size_t i = 0; i < words.size(); ++i) {
    // Matching is exact and case-sensitive; if a word is listed twice, the lower index is
    // returned.
    if (word == words[i]) return i;
  }
  return json_unknown_variant(word, words);
}

// --- ObjectReader -----------------------------------------------------------

Result<ObjectReader> ObjectReader::open(const json& v, std::string_view expecting) {
  if (!v.is_object()) return json_invalid_type(v, expecting);
  return ObjectReader(v);
}

Result<ObjectReader> ObjectReader::open_at(const json& v, JsonPath path, std::string_view expecting) {
  // The type error is placed at the object's own path, because there is no member to point at.
  if (!v.is_object()) return json_error_place(json_invalid_type(v, expecting), std::move(path));
  return ObjectReader(v, std::move(path));
}

AppError ObjectReader::placed(std::string_view key, AppError error) const {
  return json_error_place(std::move(error), path_to(key));
}

const json* ObjectReader::find(std::string_view key) {
  // The key is recorded even when it is absent, which does no harm: finish() only looks at members
  // that exist.
  expect(key);
  const auto& obj = object_->get_ref<const json::object_t&>();
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &it->second;
}

void ObjectReader::expect(std::string_view key) {
  // A linear scan keeps `known_` free of duplicates and in the order of first reads, which is the
  // order the unknown-field message lists the names.
  for (const auto& k : known_) {
    if (k == key) return;
  }
  known_.emplace_back(key);
}

bool ObjectReader::has(std::string_view key) const {
  // Unlike find(), this does not mark the key as known.
  return object_->contains(std::string(key));
}

template <typename T>
Result<T> ObjectReader::required(std::string_view key) {
  const json* v = find(key);
  // A missing member has no place of its own, so the error is put at the enclosing object's path.
  if (v == nullptr) return json_error_place(json_missing_field(key), path_);
  auto r = json_get<T>(*v);
  if (!r.ok()) return placed(key, AppError(r.error().message() + " for field `" + safe(key) + "`"));
  return r;
}

template <typename T>
Result<std::optional<T>> ObjectReader::optional(std::string_view key) {
  const json* v = find(key);
  // A null member has still been marked known by find(), so finish() accepts it.
  if (v == nullptr || v->is_null()) return std::optional<T>();
  auto r = json_get<T>(*v);
  if (!r.ok()) return placed(key, AppError(r.error().message() + " for field `" + safe(key) + "`"));
  return std::optional<T>(std::move(r).value());
}

Result<size_t> ObjectReader::required_word(std::string_view key, std::span<const std::string_view> words) {
  QH_TRY_ASSIGN(v, required_value(key));
  auto index = json_get_word(*v, words);
  // Unlike required(), the error is not given a " for field" suffix; only its place names the
  // member.
  if (!index.ok()) return placed(key, std::move(index).error());
  return index;
}

Result<std::optional<size_t>> ObjectReader::optional_word(std::string_view key,
                                                          std::span<const std::string_view> words) {
  const json* v = optional_value(key);
  if (v == nullptr) return std::optional<size_t>();
  auto index = json_get_word(*v, words);
  if (!index.ok()) return placed(key, std::move(index).error());
  return std::optional<size_t>(*index);
}

Result<const json*> ObjectReader::required_value(std::string_view key) {
  const json* v = find(key);
  if (v == nullptr) return json_error_place(json_missing_field(key), path_);
  return v;
}

const json* ObjectReader::optional_value(std::string_view key) {
  const json* v = find(key);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

Result<const json*> ObjectReader::required_object(std::string_view key) {
  QH_TRY_ASSIGN(v, required_value(key));
  if (!v->is_object()) {
    return placed(key, AppError(json_invalid_type(*v, "a map").message() + " for field `" + safe(key) + "`"));
  }
  return v;
}

Result<const json*> ObjectReader::required_array(std::string_view key) {
  QH_TRY_ASSIGN(v, required_value(key));
  if (!v->is_array()) {
    return placed(key, AppError(json_invalid_type(*v, "a sequence").message() + " for field `" + safe(key) + "`"));
  }
  return v;
}

Status ObjectReader::check_known(std::span<const std::string_view> names) const {
  // Members are visited in ascending key order, so when several are unknown, the one reported is
  // the smallest key, not the first written.
  for (const auto& [k, _] : object_->get_ref<const json::object_t&>()) {
    bool known = false;
    for (const auto& n : names) known = known || n == k;
    if (!known) return json_error_place(json_unknown_field(k, names), path_to(k), /*key=*/true);
  }
  return ok_status();
}

Status ObjectReader::finish() const {
  // The views point into `known_`, which outlives this call.
  std::vector<std::string_view> names(known_.begin(), known_.end());
  return check_known(names);
}

Status ObjectReader::finish(std::initializer_list<std::string_view> declared) const {
  // The initializer list's storage lasts until the call returns, so the span stays valid while it
  // is checked.
  return check_known(std::span<const std::string_view>(declared.begin(), declared.size()));
}

// Explicit instantiations matching the header's extern list. A type added to one list must be
// added to the other, or other files that use it fail to link.
#define QH_OBJECT_READER_TYPE(T)                                               \
  template Result<T> json_get<T>(const json&);                                 \
  template Result<T> ObjectReader::required<T>(std::string_view);              \
  template Result<std::optional<T>> ObjectReader::optional<T>(std::string_view);

QH_OBJECT_READER_TYPE(std::string)
QH_OBJECT_READER_TYPE(bool)
QH_OBJECT_READER_TYPE(int64_t)
QH_OBJECT_READER_TYPE(int32_t)
QH_OBJECT_READER_TYPE(uint64_t)
QH_OBJECT_READER_TYPE(uint32_t)
QH_OBJECT_READER_TYPE(double)
QH_OBJECT_READER_TYPE(std::vector<std::string>)

#undef QH_OBJECT_READER_TYPE

}  // namespace qh
