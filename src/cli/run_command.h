#pragma once
// The main of every ordinary command line: rewrite, parse, decode, set up
// logging, find the current directory and dispatch.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "cli/commands.h"

namespace qh {

// A command line that ends before any handler runs: help or version text on
// standard output (status 0), or a usage error on standard error (status 2).
struct EarlyExit {
  int status = 0;
  std::string text;
  bool to_stderr = false;
};

// The two shorthands: a first argument "/switch" becomes "switch", and one
// that names an agent (in any letter case, with the further spellings) gets
// "run" put before it. `args` starts with the program name; only the word
// after it is examined, and only when it is valid UTF-8.
std::vector<std::string> rewrite_arguments(std::vector<std::string> args);

// How usage lines name the program: the file name it was started under when
// that is valid UTF-8, else "quillhart".
std::string program_name_from(std::string_view argv0);

// Rewrites, parses and decodes a whole command line (program name first).
std::variant<Cli, EarlyExit> read_command_line(std::vector<std::string> args);

// Runs one command line. Help, version and usage errors end the process
// here; otherwise returns the handler's result, or the system error when the
// current directory cannot be determined.
Status run_cli(int argc, char** argv);

}  // namespace qh
