#pragma once
// The decoded `quillhart status` command line (the agents' state here): it takes nothing.

namespace qh {

struct AgentStatusArgs {};

}  // namespace qh
