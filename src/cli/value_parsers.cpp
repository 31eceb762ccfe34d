/*
 * Turns raw command-line text into typed values wrapped in std::any, each parser being a lambda
 * inside a ValueParser. The four unsigned parsers share read_unsigned: it checks the digits by
 * hand, converts with from_chars, then range-checks against the target type's maximum, so one
 * routine serves every width. The float parser strips one sign itself and refuses forms that
 * from_chars would otherwise accept. possible_values_parser keeps its names both for display and
 * for matching. Every refusal is returned as an AppError.
 */
#include "cli/value_parsers.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>

#include "core/text.h"

namespace qh {

namespace {

// Empty text counts as not all digits, so a lone '+' or an empty value fails this check.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The text is checked before from_chars so that any sign other than one leading '+', blanks and
// trailing characters are refused with a clear message. For example, "+42" gives 42, "-1" and "4
// 2" are refused, and "" gets the empty-value message.
Result<uint64_t> read_unsigned(std::string_view raw, uint64_t max) {
  std::string_view digits = raw;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (!all_digits(digits)) {
    if (raw.empty()) return AppError("cannot parse a number from an empty value");
    return AppError("expected an unsigned decimal integer");
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Only digits reach this point, so the only failure left is overflow: a value above the uint64_t
  // maximum, such as twenty nines.
  if (ec == std::errc::result_out_of_range || end != digits.data() + digits.size()) {
    return AppError("number too large to fit in 64 bits");
  }
  // max is the target type's maximum: for u8, "256" fails with "256 is not in 0..=255", while
  // "255" passes.
  if (value > max) return AppError(fmt::format("{} is not in 0..={}", value, max));
  return value;
}

// One parser is made per width. The value is cast to T only after the range test, so the cast
// cannot truncate.
template <typename T>
ValueParser unsigned_value() {
  return ValueParser{[](std::string_view raw) -> Result<std::any> {
                       auto v = read_unsigned(raw, std::numeric_limits<T>::max());
                       if (!v.ok()) return std::move(v).error();
                       // The std::any holds T itself (uint8_t for u8_value), so decoders must ask
                       // for that type, not uint64_t.
                       return std::any(static_cast<T>(v.value()));
                     },
                     {}};
}

}  // namespace

ValueParser text_value() {
  return ValueParser{[](std::string_view raw) -> Result<std::any> {
                       // Empty text is valid UTF-8 and yields an empty std::string.
                       if (!is_valid_utf8(raw)) return AppError("invalid UTF-8 was detected");
                       return std::any(std::string(raw));
                     },
                     {}};
}

ValueParser path_value() {
  return ValueParser{[](std::string_view raw) -> Result<std::any> {
                       // Only emptiness is checked; the bytes are kept unchanged, whether the path
                       // is relative or absolute.
                       if (raw.empty()) return AppError("a path must not be empty");
                       return std::any(std::filesystem::path(std::string(raw)));
                     },
                     {}};
}

ValueParser u64_value() { return unsigned_value<uint64_t>(); }
ValueParser u32_value() { return unsigned_value<uint32_t>(); }
ValueParser u16_value() { return unsigned_value<uint16_t>(); }
ValueParser u8_value() { return unsigned_value<uint8_t>(); }

ValueParser f64_value() {
  return ValueParser{[](std::string_view raw) -> Result<std::any> {
                       std::string_view body = raw;
                       bool negative = false;
                       // The sign is removed here and applied after parsing, so from_chars only
                       // sees an unsigned body; "-2.5" becomes -(2.5).
                       if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
                         negative = body[0] == '-';
                         body.remove_prefix(1);
                       }
                       // from_chars reads its own sign and the "nan(...)" form;
                       // neither belongs to the notation accepted here.
                       const bool refused = body.empty() || body[0] == '+' || body[0] == '-' ||
                                            body.find('(') != std::string_view::npos;
                       double value = 0;
                       if (!refused) {
                         auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
                         // On out_of_range, from_chars leaves value as it was, so strtod supplies
                         // it. end must still cover the whole body, so trailing text is refused
                         // before this rescue.
                         if (end == body.data() + body.size() && ec == std::errc::result_out_of_range) {
                           // Too large or too small for a double: the rounded
                           // value (infinity or zero) is what the text means.
                           value = std::strtod(std::string(body).c_str(), nullptr);
                           ec = std::errc();
                         }
                         if (end == body.data() + body.size() && ec == std::errc()) {
                           return std::any(negative ? -value : value);
                         }
                       }
                       // Everything else falls through to this one error: trailing text, an empty
                       // body, a doubled sign such as "+-1", or the parenthesised nan form.
                       return AppError("invalid float literal");
                     },
                     {}};
}

ValueParser possible_values_parser(std::vector<PossibleValue> values, std::function<std::any(size_t index)> make) {
  ValueParser p;
  // The names are copied into possible_values for display; the lambda then takes the original
  // vector by move and keeps its own copy for matching.
  p.possible_values = values;
  p.parse = [values = std::move(values), make = std::move(make)](std::string_view raw) -> Result<std::any> {
    if (is_valid_utf8(raw)) {
      for (size_t i = 0; i < values.size(); ++i) {
        // Names and aliases are compared byte for byte in table order, and the first match
        // decides, so a duplicated name or alias resolves to the earlier entry. Invalid UTF-8
        // skips the search and gets the same refusal.
        if (values[i].name == raw) return make(i);
        for (const auto& alias : values[i].aliases) {
          if (alias == raw) return make(i);
        }
      }
    }
    return AppError("not one of the possible values");
  };
  return p;
}

}  // namespace qh
