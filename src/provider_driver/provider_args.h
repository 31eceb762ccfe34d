#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "adapters/agent_kind.h"

namespace qh {

// The decoded `quillhart provider` command line.
struct ProviderCommand {
  struct Ls { friend bool operator==(const Ls&, const Ls&) = default; };
  // A custom provider. The API key itself never passes through the command
  // line: only the name of the variable that holds it.
  struct Add {
    std::string name;
    std::string base_url;
    std::string api_key_env;
    std::vector<std::string> models;  // one per --model, in order
    friend bool operator==(const Add&, const Add&) = default;
  };
  struct Check {
    std::string name;
    friend bool operator==(const Check&, const Check&) = default;
  };
  struct Health {
    bool json = false;
    std::optional<AgentKind> agent;  // none: every agent
    bool no_probe = false;
    friend bool operator==(const Health&, const Health&) = default;
  };
  std::variant<Ls, Add, Check, Health> value;
  friend bool operator==(const ProviderCommand&, const ProviderCommand&) = default;
};

}  // namespace qh
