#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "adapters/agent_kind.h"

namespace qh {

// `quillhart daemon <start|stop|status|ls|new|kill|forget|run>`. Session ids
// are plain text here; whether one exists is the daemon's business.
struct DaemonCommand {
  struct Start {};
  struct Stop {};
  struct Status {};
  struct Ls {};
  struct New {
    std::optional<AgentKind> agent;            // none: the daemon decides what to launch
    std::optional<std::filesystem::path> cwd;  // as typed
    bool fresh = false;                        // a new native session instead of the latest one
  };
  struct Kill {
    std::string id;
  };
  struct Forget {
    std::string id;
  };
  struct Run {};  // the daemon in the foreground, as `start` launches it

  std::variant<Start, Stop, Status, Ls, New, Kill, Forget, Run> value;
};

}  // namespace qh
