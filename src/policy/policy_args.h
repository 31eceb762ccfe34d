#pragma once

#include <variant>
#include <vector>

#include "adapters/agent_kind.h"
#include "policy/failover_mode.h"

namespace qh {

// `quillhart policy <show|mode|order|test>`.
struct PolicyCommand {
  struct Show {};
  struct Mode {
    FailoverMode mode = FailoverMode::Off;
  };
  struct Order {
    std::vector<AgentKind> agents;  // in the order typed, repetitions kept
  };
  struct Test {};

  std::variant<Show, Mode, Order, Test> value;
};

}  // namespace qh
