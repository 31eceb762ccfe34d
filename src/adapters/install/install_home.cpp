#include "adapters/install/install_home.h"

#include "core/env.h"

namespace qh {

std::filesystem::path install_home_dir() {
  auto home = env_raw("HOME");
  if (!home || home->empty()) return std::filesystem::path("/");
  return std::filesystem::path(*home);
}

}  // namespace qh
