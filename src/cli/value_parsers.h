#pragma once
// The value kinds of the command line. Each parser stores one C++ type, named
// below; a decoder reads the id with exactly that type.

#include <any>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/command_spec.h"

namespace qh {

// std::string: any valid UTF-8 text, the empty text included.
ValueParser text_value();
// std::filesystem::path: any non-empty bytes, exactly as typed.
ValueParser path_value();
// uint64_t: decimal digits with one optional leading '+'.
ValueParser u64_value();
// uint32_t, uint16_t, uint8_t: the same, refused outside the type's range.
ValueParser u32_value();
ValueParser u16_value();
ValueParser u8_value();
// double: decimal notation with optional sign, fraction and exponent, and
// inf, infinity and nan in any letter case.
ValueParser f64_value();

// One value of a fixed set, compared exactly (names, then aliases) and
// stored as what `make` returns for the matching value's index.
ValueParser possible_values_parser(std::vector<PossibleValue> values, std::function<std::any(size_t index)> make);

// The same for an enumeration whose variants are listed with their values.
template <typename E>
ValueParser enum_value(std::vector<std::pair<PossibleValue, E>> table) {
  std::vector<PossibleValue> values;
  std::vector<E> variants;
  for (auto& [pv, e] : table) {
    values.push_back(std::move(pv));
    variants.push_back(e);
  }
  return possible_values_parser(std::move(values), [variants](size_t i) { return std::any(variants[i]); });
}

}  // namespace qh
