#include "support/script_tree.h"

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.h"
#include "support/build_paths.h"

namespace qh::test {

RunResult run_script_on_tree(std::string_view script, const std::vector<std::pair<std::string, std::string>>& files) {
  TempDir tree;
  std::filesystem::create_directories(tree / "src");
  for (const auto& [rel, content] : files) tree.write("src/" + rel, content);
  RunOptions opts;
  // The system's interpreter itself: a version manager's shim on PATH (pyenv)
  // costs a few processes of its own on every run, and these tests run the
  // scripts dozens of times.
  opts.program = "/usr/bin/python3";
  opts.args = {
      (std::filesystem::path(qh::test::fixtures_path()).parent_path().parent_path() / "scripts" / script).string(),
      "--root", tree.path().string()};
  const char* path = std::getenv("PATH");
  opts.env["PATH"] = path != nullptr ? path : "/usr/bin:/bin";
  return run_process(opts);
}

}  // namespace qh::test
