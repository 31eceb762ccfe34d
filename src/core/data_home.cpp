#include "core/data_home.h"

#include "core/env.h"
#include "core/paths.h"

namespace fs = std::filesystem;

namespace qh {

fs::path home_dir_or_root() {
  auto home = env_raw("HOME");
  if (!home) return fs::path("/");
  return fs::path(*home);
}

fs::path quillhart_home_dir() {
  // An empty value would put state in whatever directory a command runs from,
  // and a literal "~" directory would split it from the expanded one.
  auto value = env_nonempty("QUILLHART_HOME");
  if (!value) return home_dir_or_root() / ".quillhart";
  return expand_tilde_path(fs::path(*value));
}

fs::path quillhart_home_dir_expanded() { return quillhart_home_dir(); }

}  // namespace qh
