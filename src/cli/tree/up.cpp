// up: start the headless runner.

#include "cli/tree/families.h"
#include "cli/value_parsers.h"

namespace qh {

CommandSpec build_up_command() {
  return CommandSpec("up")
      .with_about("Start the headless runner with one command (no desktop app needed)")
      .arg(ArgSpec::option("repo", text_value()).with_help("Enrolled repository (`owner/name`) to verify. Optional"));
}

// repo is read as std::string, the type text_value stores; the option is optional, so `up` runs
// without it.
Result<UpArgs> up_args_from_arg_matches(ArgMatches& m) { return UpArgs{m.remove_one<std::string>("repo")}; }

}  // namespace qh
