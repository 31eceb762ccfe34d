#pragma once
// Names made in one folder, seen as they come (inotify): a test waits for a
// file another process creates instead of looking again and again.

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qh::test {

class DirWatch {
 public:
  // Watches `dir` for names created in it from now on; throws when it cannot.
  explicit DirWatch(const std::filesystem::path& dir);
  ~DirWatch();
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  // Waits until a name created since the watch began satisfies `match`, at
  // most `limit`: that name, or nothing. Each name is looked at by one call.
  std::optional<std::string> wait_created(const std::function<bool(std::string_view name)>& match,
                                          std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  int fd_ = -1;
  // Names read and not yet looked at.
  std::deque<std::string> unseen_;
};

}  // namespace qh::test
