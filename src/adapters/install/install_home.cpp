/*
 * Reads HOME and caller-named directory variables from the environment, treating an unset and an
 * empty value alike, and expands a leading "~" in directory values.
 */
#include "adapters/install/install_home.h"

#include "core/env.h"
#include "process_group/resolve_executable.h"

namespace qh {

std::filesystem::path install_home_dir() {
  auto home = env_raw("HOME");
  if (!home || home->empty()) return std::filesystem::path("/");
  return std::filesystem::path(*home);
}

std::optional<std::filesystem::path> install_dir_variable(const char* name) {
  auto value = env_raw(name);
  if (!value || value->empty()) return std::nullopt;
  return expand_tilde_provider_paths(std::filesystem::path(*value));
}

}  // namespace qh
