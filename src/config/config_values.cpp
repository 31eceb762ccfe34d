/*
 * Checks single configuration values against their registry spec and answers each with a
 * ValueCheck that holds either the accepted value or a refusal message. Environment text is first
 * parsed by kind and then sent through the same checks the file layer uses, so both layers refuse
 * a value with the same words.
 */
#include "config/config_values.h"

#include <fmt/format.h>

#include <cstdint>

#include "core/text.h"

namespace qh::config_detail {

namespace {

// Separators go only between items: {"a","b"} with ", " gives "a, b", and an empty span gives "".
std::string join(std::span<const std::string_view> items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// A ValueCheck carries exactly one of the two: refuse leaves the value empty, accept leaves the
// problem empty.
ValueCheck refuse(std::string message) { return ValueCheck{std::nullopt, std::move(message)}; }
ValueCheck accept(ConfigValue value) { return ValueCheck{std::move(value), {}}; }

bool is_printable_path(std::string_view text) {
  // The length limit is on text.size(), the byte count; empty text is refused.
  if (text.empty() || text.size() > 4096) return false;
  for (size_t i = 0; i < text.size();) {
    // Steps by each decoded character's size, so a multi-byte character is judged as one code
    // point.
    const Utf8Char c = utf8_char_at(text, i);
    if (is_control_char(c.code_point)) return false;
    i += c.size;
  }
  return true;
}

// host:port with a non-empty host and a port of 1 to 65535 written in decimal
// digits, optionally after one "+".
bool is_address(std::string_view text) {
  // The last colon splits host from port, so "::1:80" takes "::1" as host; a colon at index 0
  // means an empty host.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view port = text.substr(colon + 1);
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  if (port.empty()) return false;
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    // Refusing as soon as the value passes 65535 keeps the uint32_t from wrapping on long digit
    // runs; leading zeros pass, so "0080" reads as 80.
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return value >= 1;
}

}  // namespace

ValueCheck check_integer_bounds(const ConfigKeySpec& spec, int64_t value) {
  // Both bounds are inclusive: with min 1 and max 10, both 1 and 10 pass and 11 is refused.
  if (value < spec.bounds.min || value > spec.bounds.max) {
    return refuse(fmt::format("`{}` must be {}\u2013{}, not {}", spec.key, spec.bounds.min, spec.bounds.max, value));
  }
  return accept(value);
}

ValueCheck parse_config_string_value(const ConfigKeySpec& spec, std::string text) {
  switch (spec.kind) {
    case ConfigKeyKind::Enumeration:
      for (auto allowed : spec.bounds.values) {
        if (allowed == text) return accept(std::move(text));
      }
      return refuse(
          fmt::format("`{}` must be one of {}, not \"{}\"", spec.key, join(spec.bounds.values, ", "), text));
    case ConfigKeyKind::Path:
      if (!is_printable_path(text)) {
        return refuse(fmt::format("`{}` must be a path of 1\u20134096 printable characters", spec.key));
      }
      return accept(std::move(text));
    case ConfigKeyKind::Address:
      if (!is_address(text)) return refuse(fmt::format("`{}` must be host:port, e.g. 127.0.0.1:8090", spec.key));
      return accept(std::move(text));
    // The kinds whose value is not text (integers, bools and provider lists) refuse a lone string.
    default:
      return refuse(fmt::format("`{}` must be a string", spec.key));
  }
}

ValueCheck validate_provider_list(const ConfigKeySpec& spec, std::vector<std::string> names) {
  // Comparing only the first two names suffices because more than two are refused next; the size
  // test short-circuits, so names[1] is read only when it exists.
  bool distinct = names.size() < 2 || names[0] != names[1];
  if (names.empty() || names.size() > 2 || !distinct) {
    return refuse(fmt::format("`{}` lists one or two distinct providers, first choice first", spec.key));
  }
  for (const auto& name : names) {
    bool known = false;
    // A name must equal one allowed text exactly; a list naming anything else is refused, quoting
    // that name.
    for (auto allowed : spec.bounds.values) known = known || allowed == name;
    if (!known) {
      return refuse(
          fmt::format("`{}`: unknown provider \"{}\"; use {}", spec.key, name, join(spec.bounds.values, " or ")));
    }
  }
  return accept(std::move(names));
}

ValueCheck check_bool(const ConfigKeySpec& spec, bool value) {
  if (spec.kind == ConfigKeyKind::AlwaysFalseBool && value) {
    return refuse(fmt::format(
        "`{}` cannot be true: Quillhart sends no telemetry, so there is nothing to enable", spec.key));
  }
  return accept(value);
}

ValueCheck parse_config_env_value(const ConfigKeySpec& spec, std::string_view text) {
  switch (spec.kind) {
    case ConfigKeyKind::Integer: {
      auto value = parse_i64_decimal(text);
      if (!value) return refuse(fmt::format("`{}` must be an integer", spec.key));
      return check_integer_bounds(spec, *value);
    }
    case ConfigKeyKind::Bool:
    case ConfigKeyKind::AlwaysFalseBool:
      // Only these four exact spellings count, so "TRUE" or "yes" is refused.
      if (text == "0" || text == "false") return check_bool(spec, false);
      if (text == "1" || text == "true") return check_bool(spec, true);
      return refuse(fmt::format("`{}` must be true or false", spec.key));
    case ConfigKeyKind::Enumeration:
    case ConfigKeyKind::Path:
    case ConfigKeyKind::Address:
      return parse_config_string_value(spec, std::string(text));
    case ConfigKeyKind::ProviderList: {
      std::vector<std::string> names;
      size_t start = 0;
      while (true) {
        // Splitting on every comma keeps empty pieces: "a," gives {"a",""} and the empty name is
        // then refused as unknown, while "a, b" gives {"a","b"} after trimming.
        size_t comma = text.find(',', start);
        std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                     : comma - start);
        names.emplace_back(trim(piece));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      return validate_provider_list(spec, std::move(names));
    }
  }
  // Reached only for a kind value outside the enumerators handled above.
  return refuse(fmt::format("`{}` must be a string", spec.key));
}

}  // namespace qh::config_detail
