#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "mcp_server/key_args.h"

namespace qh {

// `quillhart admin tenant <create|list|disable>`.
struct TenantCommand {
  struct Create {
    std::string id;  // its form is checked by the admin command
    std::optional<std::string> name;
  };
  struct List {};
  struct Disable {
    std::string id;
  };

  std::variant<Create, List, Disable> value;
};

// The grants of `admin repo` and `admin provider`; which of the two it is,
// the enclosing `AdminCommand` says.
struct GrantCommand {
  struct Grant {
    std::string tenant;
    std::string target;  // `owner/name` under repo, a provider name under provider
  };
  struct Revoke {
    std::string tenant;
    std::string target;
  };
  struct List {
    std::optional<std::string> tenant;
  };

  std::variant<Grant, Revoke, List> value;
};

// `quillhart admin <tenant|key|repo|provider|audit>`.
struct AdminCommand {
  struct Repo {
    GrantCommand grant;
  };
  struct Provider {
    GrantCommand grant;
  };
  struct Audit {
    std::optional<std::string> tenant;
    uint64_t limit = 0;
  };

  std::variant<TenantCommand, KeyCommand, Repo, Provider, Audit> value;
};

// `quillhart admin [--json] <COMMAND>`.
struct AdminArgs {
  AdminCommand command;
  bool json = false;  // global: accepted after any subcommand name too
};

}  // namespace qh
