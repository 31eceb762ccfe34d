/*
 * Turns configuration sources and problems into the one-line texts shown to users; a problem list
 * renders each entry and joins them with newlines.
 */
#include "config/config_types.h"

#include <fmt/format.h>

#include "core/text.h"

namespace qh {

std::string display_config_source(const ConfigSource& source) {
  if (std::holds_alternative<ConfigSourceDefault>(source)) return "default";
  if (const auto* file = std::get_if<ConfigSourceFile>(&source)) {
    return fmt::format("{} {}:{}", file->project ? "project" : "user", display_path(file->path), file->line);
  }
  // Only the environment alternative is left once default and file are ruled out, so this get
  // cannot throw.
  return "env " + std::get<ConfigSourceEnv>(source).name;
}

std::string render_config_problem(const ConfigProblem& problem) {
  return escape_control_chars(problem.location) + ": " + escape_control_chars(problem.message);
}

std::string render_config_problems(const std::vector<ConfigProblem>& problems) {
  std::string out;
  for (size_t i = 0; i < problems.size(); ++i) {
    if (i) out += '\n';
    out += render_config_problem(problems[i]);
  }
  return out;
}

}  // namespace qh
