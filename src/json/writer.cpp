#include "json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace qh {

namespace {

void append_escaped_valid(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Room for the text without escapes up front: a long text (megabytes of
  // output) then costs one allocation instead of a series of copies.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t run_start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char* short_form = nullptr;
    switch (c) {
      case '"': short_form = "\\\""; break;
      case '\\': short_form = "\\\\"; break;
      case '\b': short_form = "\\b"; break;
      case '\f': short_form = "\\f"; break;
      case '\n': short_form = "\\n"; break;
      case '\r': short_form = "\\r"; break;
      case '\t': short_form = "\\t"; break;
      default:
        if (!is_c0_control(static_cast<char>(c))) continue;
    }
    out.append(s.data() + run_start, i - run_start);
    run_start = i + 1;
    if (short_form != nullptr) {
      out.append(short_form);
    } else {
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(s.data() + run_start, s.size() - run_start);
  out.push_back('"');
}

}  // namespace

void json_append_string(std::string& out, std::string_view s) {
  if (is_valid_utf8(s)) {
    append_escaped_valid(out, s);
  } else {
    append_escaped_valid(out, utf8_lossy(s));
  }
}

std::optional<std::string> json_double_text(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  // Shortest round-trip digits from the standard library, laid out the way
  // the rest of the JSON world expects: plain decimals for moderate
  // magnitudes (always with a fraction part), exponent form otherwise.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int n = static_cast<int>(digits.size());
  const int k = exp10 - (n - 1);  // power of ten of the last digit
  const int kk = exp10 + 1;       // digits before the decimal point
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

JsonWriter::JsonWriter(JsonStyle style) : style_(style) {}

JsonWriter::JsonWriter(JsonStyle style, std::string storage) : style_(style), text_(std::move(storage)) {
  text_.clear();
}

std::string& JsonWriter::out() { return buffers_.empty() ? text_ : buffers_.back(); }

void JsonWriter::fail(AppError error) {
  if (!error_) error_ = std::move(error);
}

void JsonWriter::misuse(std::string_view what) {
  // A fault in the code that writes the record, not in the data.
  fail(AppError("JSON writer misused: " + std::string(what)));
}

void JsonWriter::newline_indent(size_t depth) {
  if (style_ != JsonStyle::Pretty) return;
  std::string& o = out();
  o.push_back('\n');
  o.append(depth * 2, ' ');
}

bool JsonWriter::start_value() {
  if (error_) return false;
  if (stack_.empty()) {
    if (done_) {
      misuse("a second value after the complete one");
      return false;
    }
    return true;
  }
  Frame& top = stack_.back();
  if (top.is_object) {
    if (!top.expect_value) {
      misuse("a value inside an object without a key");
      return false;
    }
    return true;
  }
  if (top.has_member) out().push_back(',');
  top.has_member = true;
  newline_indent(stack_.size());
  return true;
}

void JsonWriter::end_value() {
  if (stack_.empty()) {
    done_ = true;
    return;
  }
  Frame& top = stack_.back();
  if (!top.is_object) return;
  top.expect_value = false;
  if (top.sorted) {
    top.members.emplace_back(std::move(top.pending_key), std::move(buffers_.back()));
    buffers_.pop_back();
  }
}

JsonWriter& JsonWriter::key(std::string_view name) {
  if (error_) return *this;
  if (stack_.empty() || !stack_.back().is_object) {
    misuse("a key outside an object");
    return *this;
  }
  Frame& top = stack_.back();
  if (top.expect_value) {
    misuse("a key where a value was due");
    return *this;
  }
  top.expect_value = true;
  if (top.sorted) {
    top.pending_key.assign(name);
    buffers_.emplace_back();
    return *this;
  }
  if (top.has_member) out().push_back(',');
  top.has_member = true;
  newline_indent(stack_.size());
  json_append_string(out(), name);
  out().append(style_ == JsonStyle::Pretty ? ": " : ":");
  return *this;
}

JsonWriter& JsonWriter::begin_object(JsonObjectOrder order) {
  if (!start_value()) return *this;
  out().push_back('{');
  Frame f;
  f.is_object = true;
  f.sorted = order == JsonObjectOrder::Sorted;
  stack_.push_back(std::move(f));
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  if (!start_value()) return *this;
  out().push_back('[');
  stack_.emplace_back();
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  if (error_) return *this;
  if (stack_.empty() || !stack_.back().is_object) {
    misuse("end of an object that is not open");
    return *this;
  }
  if (stack_.back().expect_value) {
    misuse("end of an object whose last key has no value");
    return *this;
  }
  Frame f = std::move(stack_.back());
  stack_.pop_back();
  if (f.sorted) {
    std::stable_sort(f.members.begin(), f.members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < f.members.size(); ++i) {
      if (i > 0 && f.members[i].first == f.members[i - 1].first) {
        misuse("the key \"" + f.members[i].first + "\" twice in one object");
        return *this;
      }
      if (i > 0) out().push_back(',');
      newline_indent(stack_.size() + 1);
      json_append_string(out(), f.members[i].first);
      out().append(style_ == JsonStyle::Pretty ? ": " : ":");
      out().append(f.members[i].second);
    }
    f.has_member = !f.members.empty();
  }
  if (f.has_member) newline_indent(stack_.size());
  out().push_back('}');
  end_value();
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  if (error_) return *this;
  if (stack_.empty() || stack_.back().is_object) {
    misuse("end of an array that is not open");
    return *this;
  }
  const bool has_member = stack_.back().has_member;
  stack_.pop_back();
  if (has_member) newline_indent(stack_.size());
  out().push_back(']');
  end_value();
  return *this;
}

JsonWriter& JsonWriter::null() {
  if (!start_value()) return *this;
  out().append("null");
  end_value();
  return *this;
}

JsonWriter& JsonWriter::value(bool b) {
  if (!start_value()) return *this;
  out().append(b ? "true" : "false");
  end_value();
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
  if (!start_value()) return *this;
  json_append_string(out(), s);
  end_value();
  return *this;
}

JsonWriter& JsonWriter::value(double d) {
  if (error_) return *this;
  auto text = json_double_text(d);
  if (!text) {
    fail(AppError(std::isnan(d) ? "NaN cannot be written as JSON"
                                : "an infinite number cannot be written as JSON"));
    return *this;
  }
  if (!start_value()) return *this;
  out().append(*text);
  end_value();
  return *this;
}

template <typename N>
JsonWriter& JsonWriter::integer_value(N n) {
  if (!start_value()) return *this;
  char buf[24];  // the longest 64-bit integer, sign included, is 20 characters
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out().append(buf, res.ptr);
  end_value();
  return *this;
}

JsonWriter& JsonWriter::int_value(int64_t n) { return integer_value(n); }
JsonWriter& JsonWriter::uint_value(uint64_t n) { return integer_value(n); }

JsonWriter& JsonWriter::json_value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: return null();
    case T::boolean: return value(v.get<bool>());
    case T::number_integer: return int_value(v.get<int64_t>());
    case T::number_unsigned: return uint_value(v.get<uint64_t>());
    case T::number_float: return value(v.get<double>());
    case T::string: return value(std::string_view(v.get_ref<const std::string&>()));
    case T::array:
      begin_array();
      for (const auto& item : v) json_value(item);
      return end_array();
    case T::object:
      // The value's own map already holds its keys in byte order.
      begin_object();
      for (const auto& [k, item] : v.items()) {
        key(k);
        json_value(item);
      }
      return end_object();
    case T::binary:
    case T::discarded:
      break;
  }
  misuse("a binary or discarded value");
  return *this;
}

Result<std::string> JsonWriter::finish() && {
  if (error_) return std::move(*error_);
  if (!done_ || !stack_.empty()) {
    return AppError("JSON writer misused: finished before the value was complete");
  }
  return std::move(text_);
}

Result<std::string> json_to_string(const nlohmann::json& v, JsonStyle style) {
  JsonWriter w(style);
  w.json_value(v);
  return std::move(w).finish();
}

}  // namespace qh
