#pragma once
// What every command handler works with, resolved once per command line:
// where it writes, the canonical working directory, the data home and the
// environment. Handlers take it as `Status run(const Record&, CommandContext&)`;
// tests build one around their own streams and sandbox.

#include <filesystem>
#include <iosfwd>

#include "base/result.h"
#include "core/env.h"

namespace qh {

struct CommandContext {
  std::ostream& out;
  std::ostream& err;
  std::filesystem::path cwd;        // canonical working directory
  std::filesystem::path data_home;  // QUILLHART_HOME or ~/.quillhart
  bool data_home_from_env = false;  // QUILLHART_HOME is set to a non-empty value
  EnvLookup env;                    // variables as configuration reads them
};

// The process's standard output and standard error as every command writes
// them: text for a person passes the one control-character rule on its way
// out (see core/shown_text_buf.h), standard output buffered until flushed,
// standard error at once. std::cout and std::cerr write through them too.
struct ProcessStreams {
  std::ostream& out;
  std::ostream& err;
};
ProcessStreams process_output_streams();

// The process's own standard streams, data home and environment, around the
// given working directory.
CommandContext command_context_for_process(std::filesystem::path cwd);

// Flushes both streams at the end of a command. A write that
// failed (a full disk, a reader that went away) is an error naming the
// stream, so lost output never passes for success.
Status finish_command_output(CommandContext& ctx);

}  // namespace qh
