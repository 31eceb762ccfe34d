#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qh {

// `quillhart admin key <create|list|revoke|rotate>`. Texts are passed on as
// typed: the admin command splits scopes at commas and reads kinds and
// lifetimes.
struct KeyCommand {
  struct Create {
    std::string tenant;
    std::vector<std::string> scopes;  // one element per --scope, commas kept
    std::string kind;                 // operator, tenant or machine
    std::string label;
    std::string expires;  // such as 90d or 12h, or never
  };
  struct List {
    std::optional<std::string> tenant;
  };
  struct Revoke {
    std::string id;
  };
  struct Rotate {
    std::string id;
    std::string expires;
  };

  std::variant<Create, List, Revoke, Rotate> value;
};

}  // namespace qh
