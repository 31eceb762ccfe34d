#pragma once
// Small checks on the results of the code under test.

#include <stdexcept>
#include <string>
#include <utility>

#include "base/result.h"

namespace qh::test {

// A step the test relies on: its failure ends the test with the error.
template <typename T>
T must(Result<T> r) {
  if (!r.ok()) throw std::runtime_error(r.error().to_string());
  return std::move(r).value();
}

inline void must(const Status& s) {
  if (!s.ok()) throw std::runtime_error(s.error().to_string());
}

// "<ok>", or the error's text: the form tables of expected errors compare.
inline std::string status_text(const Status& s) { return s.ok() ? "<ok>" : s.error().to_string(); }

}  // namespace qh::test
