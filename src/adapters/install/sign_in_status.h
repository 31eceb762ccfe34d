#pragma once

#include <optional>
#include <string>

namespace qh {

// The outcome of one sign-in check: signed in, not signed in, or unknown
// (nothing held), with the evidence in one short sentence.
struct SignInStatus {
  std::optional<bool> state;
  std::string detail;

  bool operator==(const SignInStatus&) const = default;
};

}  // namespace qh
