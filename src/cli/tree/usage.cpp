// usage: token use and context-window use of each agent's latest session.

#include "cli/tree/families.h"
#include "cli/values.h"

namespace qh {

CommandSpec build_usage_command() {
  return CommandSpec("usage")
      .with_about("Show token usage and context-window use of each agent's latest session")
      .arg(ArgSpec::positional("agent", agent_kind_value_parser()));
}

Result<UsageArgs> usage_from_arg_matches(ArgMatches& m) {
  return UsageArgs{m.remove_one<AgentKind>("agent")};
}

}  // namespace qh
