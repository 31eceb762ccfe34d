#pragma once
// Running a copy of the program as the unprivileged user nobody (65534),
// for tests of refusals that root, who reads any directory, never meets.
// Everything the other user must reach lives below root(), which everyone
// may enter; the copy of the program lies there too, since the checkout may
// sit in folders nobody cannot enter.

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_binary.h"

namespace qh::test {

class OtherUser {
 public:
  static constexpr unsigned kUid = 65534;

  OtherUser();
  ~OtherUser();
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  // Empty when the other user can run the copy; otherwise why not (not
  // root, no setpriv, the copy does not start), for GTEST_SKIP.
  const std::string& unavailable() const { return unavailable_; }
  // A directory everyone may enter, removed with the object.
  const std::filesystem::path& root() const { return root_; }
  // Runs the copy as nobody with QUILLHART_HOME set to `data_home`, in
  // `cwd` (root() unless given).
  RunResult run(const std::vector<std::string>& args, const std::filesystem::path& data_home,
                const std::filesystem::path& cwd = {}) const;
  // Gives `path` and everything below it, links not followed, to nobody.
  static void give(const std::filesystem::path& path);

 private:
  std::filesystem::path root_;
  std::filesystem::path program_;
  std::string unavailable_;
};

}  // namespace qh::test
