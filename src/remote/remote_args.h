#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "adapters/agent_kind.h"

namespace qh {

// `quillhart remote <COMMAND>`. `host` names a saved connection by its label,
// `session` is a session id on the other machine; every value arrives exactly
// as typed, and the limits on them are checked by the remote commands.
struct RemoteCommand {
  struct Hosts {};
  struct Add {
    std::string label;
    std::string ssh_host;              // the SSH destination
    std::filesystem::path workspace;   // project directory on the other machine
    std::string binary = "quillhart";  // program started there: a command name or an absolute path
  };
  struct Remove {
    std::string host;
  };
  struct Sessions {
    std::string host;
  };
  struct New {
    std::string host;
    std::optional<AgentKind> agent;  // none: a shell
    std::optional<std::string> request_id;
  };
  struct Read {
    std::string host;
    std::string session;
    uint64_t from = 0;  // byte cursor into the retained output
  };
  // The bytes to send come from standard input.
  struct Send {
    std::string host;
    std::string session;
    std::optional<std::string> request_id;
  };
  struct Resize {
    std::string host;
    std::string session;
    uint16_t cols = 0;
    uint16_t rows = 0;
    std::optional<std::string> request_id;
  };
  struct Stop {
    std::string host;
    std::string session;
    std::optional<std::string> request_id;
  };
  struct Resume {
    std::string host;
    std::string session;
    std::optional<std::string> request_id;
  };
  // Recovers the outcome of an earlier request.
  struct Status {
    std::string host;
    std::string request_id;
  };
  struct Pending {};
  struct Resolve {
    std::string host;
    std::string request_id;
    bool i_checked_remote = false;
  };
  // The endpoint another machine's `remote` commands run over SSH.
  struct Helper {};

  std::variant<Hosts, Add, Remove, Sessions, New, Read, Send, Resize, Stop, Resume, Status, Pending, Resolve, Helper>
      value;
};

}  // namespace qh
