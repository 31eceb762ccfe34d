#pragma once

#include <string>

namespace qh {

// One `{key}` token of an automation template and the text that fills it.
struct Placeholder {
  std::string key;
  std::string value;
  friend bool operator==(const Placeholder&, const Placeholder&) = default;
};

}  // namespace qh
