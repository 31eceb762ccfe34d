/*
 * Finds the byte offset where the value or key at a JSON path ends by running the SAX parser over
 * a counting iterator, with Locator tracking the path of open containers and stopping the parse at
 * the target; json_error_locate uses it to turn an error's JsonErrorPlace into a line and column.
 */
#include "json/locate.h"

#include <nlohmann/json.hpp>

#include "json/text_position.h"

namespace qh {

namespace {

using nlohmann::json;

// Bytes that may belong to a number's text; they tell whether the parser's count ran one byte past
// a number.
bool number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// Follows the parse down to the wanted value and notes how far the parser
// had read when that value (or its key) ended; then stops the parse.
class Locator {
 public:
  Locator(std::string_view text, const JsonPath& target, bool want_key, const size_t* consumed)
      : text_(text), target_(target), want_key_(want_key), consumed_(consumed) {}

  bool null() { return scalar(false); }
  bool boolean(bool) { return scalar(false); }
  bool number_integer(json::number_integer_t) { return scalar(true); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(true); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(true); }
  bool string(json::string_t&) { return scalar(false); }
  bool binary(json::binary_t&) { return scalar(false); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    frames_.back().key = k;
    // A key target is settled when the key is reported, before its value is read.
    if (want_key_ && matches_with(JsonPathStep{k, std::nullopt})) return found_at(*consumed_);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::optional<size_t> found() const { return found_; }

 private:
  struct Frame {
    bool object = false;
    bool has_step = false;  // false for the document's own top value
    size_t count = 0;
    std::string key;
  };

  // In an object the step is the key just seen; in an array it is the element's index, counted up
  // as each element starts, so the third element gets 2; the top value has no step.
  std::optional<JsonPathStep> next_step() {
    if (frames_.empty()) return std::nullopt;
    Frame& f = frames_.back();
    if (f.object) return JsonPathStep{f.key, std::nullopt};
    return JsonPathStep{"", f.count++};
  }

  bool matches_with(const std::optional<JsonPathStep>& step) const {
    // The path plus this step must have exactly the target's length, so neither a prefix of the
    // target nor a value below it matches; for target [a, 0], the first element inside member a
    // matches.
    const size_t len = path_.size() + (step ? 1 : 0);
    if (len != target_.size()) return false;
    for (size_t i = 0; i < path_.size(); ++i) {
      if (!(path_[i] == target_[i])) return false;
    }
    return !step || *step == target_.back();
  }

  bool found_at(size_t offset) {
    found_ = offset;
    // Returning false stops the SAX parse, leaving found_ set.
    return false;
  }

  bool scalar(bool number) {
    const auto step = next_step();
    // For a key target, scalars are still stepped (array indexes must advance) but never matched.
    if (want_key_ || !matches_with(step)) return true;
    size_t end = *consumed_;
    // The parser reads one byte past a number unless the text ends there.
    if (number && end > 0 && end <= text_.size() && !number_byte(text_[end - 1])) --end;
    return found_at(end);
  }

  bool open(bool object) {
    const auto step = next_step();
    // The top container adds no step, so has_step tells close whether to pop path_.
    if (step) path_.push_back(*step);
    frames_.push_back(Frame{object, step.has_value(), 0, {}});
    return true;
  }

  bool close() {
    // A container target is found at its closing bracket, when the open path equals the target.
    if (!want_key_ && matches_with(std::nullopt)) return found_at(*consumed_);
    if (frames_.back().has_step) path_.pop_back();
    frames_.pop_back();
    return true;
  }

  std::string_view text_;
  const JsonPath& target_;
  bool want_key_;
  const size_t* consumed_;
  std::vector<Frame> frames_;
  JsonPath path_;  // the way to the innermost open container
  std::optional<size_t> found_;
};

}  // namespace

JsonPath json_path_child(const JsonPath& path, std::string_view key) {
  JsonPath out = path;
  out.push_back(JsonPathStep{std::string(key), std::nullopt});
  return out;
}

JsonPath json_path_element(const JsonPath& path, size_t index) {
  JsonPath out = path;
  out.push_back(JsonPathStep{"", index});
  return out;
}

AppError json_error_place(AppError error, JsonPath path, bool key) {
  // The first place attached wins, so readers further out do not replace the innermost reader's
  // place.
  if (error.payload<JsonErrorPlace>() != nullptr) return error;
  return std::move(error).with_payload(JsonErrorPlace{std::move(path), key});
}

std::optional<size_t> json_locate_offset(std::string_view text, const JsonPath& path, bool key) {
  // A key belongs to a member, and the empty path names the whole document, which has none.
  if (key && path.empty()) return std::nullopt;
  size_t consumed = 0;
  Locator locator(text, path, key, &consumed);
  CountingIterator first(text.data(), text.data(), &consumed);
  CountingIterator last(text.data() + text.size(), text.data(), &consumed);
  try {
    // Non-strict, so text after the document is not checked; a parse error returns false from
    // parse_error and leaves nothing found.
    json::sax_parse(first, last, &locator, json::input_format_t::json, /*strict=*/false,
                    /*ignore_comments=*/false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return locator.found();
}

AppError json_error_locate(AppError error, std::string_view text) {
  const JsonErrorPlace* place = error.payload<JsonErrorPlace>();
  if (place == nullptr) return error;
  const auto offset = json_locate_offset(text, place->path, place->key);
  if (!offset) return error;
  // The position joins the innermost (last) message, and the outer messages are added back from
  // the next-innermost outward, keeping the chain's order.
  const auto& chain = error.chain();
  AppError out(chain.back() + json_position_text(text, *offset));
  for (size_t i = chain.size() - 1; i-- > 0;) out.context(chain[i]);
  return out;
}

}  // namespace qh
