#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "adapters/agent_kind.h"

namespace qh {

// The decoded `quillhart profile` command line: the saved launch profiles of
// the current project.
struct ProfileCommand {
  struct Ls { friend bool operator==(const Ls&, const Ls&) = default; };
  // Saves or overwrites a profile. `env` holds variable names only; their
  // values are read from the environment at launch and never stored.
  struct Add {
    std::string name;
    AgentKind agent = AgentKind::Claude;
    std::optional<std::string> model;
    std::vector<std::string> args;
    std::vector<std::string> env;
    friend bool operator==(const Add&, const Add&) = default;
  };
  struct Rm {
    std::string name;
    friend bool operator==(const Rm&, const Rm&) = default;
  };
  struct Run {
    std::string name;
    friend bool operator==(const Run&, const Run&) = default;
  };
  std::variant<Ls, Add, Rm, Run> value;
  friend bool operator==(const ProfileCommand&, const ProfileCommand&) = default;
};

}  // namespace qh
