#pragma once

#include <cstdint>
#include <variant>

#include "core/socket_address.h"
#include "service/service_what.h"

namespace qh {

// `quillhart service install`.
struct InstallArgs {
  ServiceWhat what = ServiceWhat::McpServe;
  SocketAddress bind;  // 127.0.0.1:8090 unless given
  bool at_login = false;
  bool system_print = false;
};

// One chosen `quillhart service` subcommand.
struct ServiceCommand {
  struct Start {};
  struct Stop {};
  struct Restart {};
  struct Status {
    bool json = false;
  };
  struct Uninstall {};
  struct Logs {
    uint64_t lines = 50;  // how many of the newest log lines
  };
  // The hidden foreground entry point the installed service starts.
  struct Run {
    ServiceWhat what = ServiceWhat::McpServe;
    SocketAddress bind;  // always named by whoever starts it
  };

  std::variant<InstallArgs, Start, Stop, Restart, Status, Uninstall, Logs, Run> value;
};

// `quillhart service <COMMAND>`.
struct ServiceArgs {
  ServiceCommand command;
};

}  // namespace qh
