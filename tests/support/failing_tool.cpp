#include "support/failing_tool.h"

#include <fstream>

#include "support/build_paths.h"

namespace qh::test {

namespace fs = std::filesystem;

namespace {

void write_beside(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace

void install_failing_tool(const fs::path& folder, const FailingCalls& calls) {
  fs::create_directories(folder);
  const fs::path tool = folder / calls.program;
  fs::copy_file(fs::path(fixtures_path()) / "failing-tool", tool, fs::copy_options::overwrite_existing);
  write_beside(fs::path(tool.string() + ".stderr"), calls.stderr_text);
  write_beside(fs::path(tool.string() + ".exit"), std::to_string(calls.status));
  const fs::path match = tool.string() + ".match";
  const fs::path drain = tool.string() + ".drain";
  std::error_code ec;
  // An empty pattern removes any match file left by an earlier install over the same folder, so
  // every call fails.
  if (calls.match.empty()) {
    fs::remove(match, ec);
  } else {
    write_beside(match, calls.match);
  }
  // Only the drain file's presence counts, so it is written empty.
  if (calls.drain) {
    write_beside(drain, "");
  } else {
    fs::remove(drain, ec);
  }
}

}  // namespace qh::test
