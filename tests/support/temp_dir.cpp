/*
 * Manages a per-test temporary directory: the constructor creates it with mkdtemp and keeps its
 * canonical path, and the destructor opens up permissions before removing it, using error codes so
 * that nothing throws; free helpers read files and report permission bits.
 */
#include "support/temp_dir.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qh::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillhart-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place and creates the folder for this user only.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // Canonical, so tests compare against what the program resolves.
  path_ = std::filesystem::canonical(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Links are skipped, so a link to a folder outside the tree never gets its target's
    // permissions changed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  // The iterator never yields the root itself, so the root is opened up separately.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view rel, std::string_view content) const {
  auto p = path_ / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned file_mode(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type, e.g. a folder's
  // 040755 becomes 0755.
  return st.st_mode & 07777;
}

std::vector<std::string> folders_not_of_mode(const std::filesystem::path& root, unsigned mode,
                                             const std::vector<std::filesystem::path>& not_into) {
  std::vector<std::string> out;
  const auto look_at = [&](const std::filesystem::path& folder) {
    const unsigned found = file_mode(folder);
    // The mode is shown in octal with no prefix, e.g. "<folder> 755".
    if (found != mode) out.push_back(folder.string() + " " + fmt::format("{:o}", found));
  };
  look_at(root);
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    if (!it->is_directory() || it->is_symlink()) continue;
    look_at(it->path());
    for (const auto& stop : not_into) {
      // That folder was already checked above; only what lies below it is skipped.
      if (it->path() == stop) it.disable_recursion_pending();
    }
  }
  return out;
}

}  // namespace qh::test
