#pragma once
// What the tests of maint, mcp, admin, do and memory add to the shared
// command-line test helpers: an alternative of a nested record, any early
// exit, the subcommands a help page lists and one line of a help page.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "command_line_cases.h"

namespace qh::test {

// The alternative `V` of a record's `value` variant, which must hold it.
template <typename V, typename Record>
V alternative(Record record) {
  V* v = std::get_if<V>(&record.value);
  if (!v) {
    ADD_FAILURE() << "another alternative, index " << record.value.index();
    return V{};
  }
  return std::move(*v);
}

// The early exit of a line that must be refused or end in help.
inline EarlyExit early_exit(const std::vector<std::string>& args) {
  auto line = read_line(args);
  if (auto* stop = std::get_if<EarlyExit>(&line)) return *stop;
  ADD_FAILURE() << "accepted";
  return EarlyExit{};
}

// The whole line of a help page that holds `needle`, or "" when none does.
inline std::string help_line(const std::string& help, const std::string& needle) {
  const size_t at = help.find(needle);
  if (at == std::string::npos) return "";
  const size_t begin = help.rfind('\n', at) + 1;  // npos + 1 is 0
  const size_t end = help.find('\n', at);
  return help.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The names listed under "Commands:", in order.
inline std::vector<std::string> listed_subcommands(const std::string& help) {
  std::vector<std::string> names;
  size_t at = help.find("\nCommands:\n");
  if (at == std::string::npos) return names;
  at += 11;
  while (at < help.size() && help.compare(at, 2, "  ") == 0) {
    const size_t eol = help.find('\n', at);
    const size_t end = std::min(help.find(' ', at + 2), eol);
    names.push_back(help.substr(at + 2, end - at - 2));
    at = eol + 1;
  }
  return names;
}

}  // namespace qh::test
