#pragma once
// A fresh temporary directory for one test, removed when the test ends.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qh::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }
  // Writes a file below the directory, creating parents.
  std::filesystem::path write(std::string_view rel, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

std::string read_all(const std::filesystem::path& p);
// The permission bits of a path itself (a symbolic link is not followed);
// fails the current test when the path cannot be examined.
unsigned file_mode(const std::filesystem::path& p);
// The folders at and below `root` whose permission bits are not `mode`, each
// as "<path> <mode in octal>"; empty when every one has it. A link is not
// followed, and what lies below a folder of `not_into` (such as a checkout
// that git made) is not looked at, though the folder itself is.
std::vector<std::string> folders_not_of_mode(const std::filesystem::path& root, unsigned mode,
                                             const std::vector<std::filesystem::path>& not_into = {});

}  // namespace qh::test
