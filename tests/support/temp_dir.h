#pragma once
// A fresh temporary directory for one test, removed when the test ends.

#include <filesystem>
#include <string>
#include <string_view>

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

}  // namespace qh::test
