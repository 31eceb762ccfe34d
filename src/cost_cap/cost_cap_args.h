#pragma once

#include <optional>
#include <string>
#include <variant>

namespace qh {

// The decoded `quillhart cost-cap` command line. Cap values are taken as
// parsed; whether one is usable (finite, above zero, within bounds) is the
// handler's call.
struct CostCapCommand {
  // `cost-cap get`
  struct Get { friend bool operator==(const Get&, const Get&) = default; };
  // `cost-cap set [--session USD] [--day USD]`: both may be absent here.
  struct Set {
    std::optional<double> session;
    std::optional<double> day;
    friend bool operator==(const Set&, const Set&) = default;
  };
  // `cost-cap resume SESSION`
  struct Resume {
    std::string session;
    friend bool operator==(const Resume&, const Resume&) = default;
  };
  std::variant<Get, Set, Resume> value;
  friend bool operator==(const CostCapCommand&, const CostCapCommand&) = default;
};

}  // namespace qh
