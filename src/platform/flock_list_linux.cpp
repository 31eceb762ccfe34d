#include "platform/flock_list.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace qh::platform {

namespace {

// The whole of `text` as a number in `base`.
template <typename T>
bool parse_whole(std::string_view text, T& value, int base) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// "fe:00:10953476" (major and minor in hex, then the inode) names the file
// `st` describes.
bool names_file(std::string_view device, const struct ::stat& st) {
  const size_t first = device.find(':');
  const size_t second = first == std::string_view::npos ? first : device.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  unsigned long major_id = 0, minor_id = 0;
  unsigned long long inode = 0;
  return parse_whole(device.substr(0, first), major_id, 16) &&
         parse_whole(device.substr(first + 1, second - first - 1), minor_id, 16) &&
         parse_whole(device.substr(second + 1), inode, 10) && major_id == major(st.st_dev) &&
         minor_id == minor(st.st_dev) && inode == st.st_ino;
}

}  // namespace

std::optional<std::vector<FlockEntry>> flock_entries(const struct ::stat& st) {
  std::ifstream locks("/proc/locks");
  if (!locks) return std::nullopt;
  std::vector<FlockEntry> found;
  // "1: FLOCK  ADVISORY  WRITE 4242 fe:00:12345 0 EOF" holds the lock;
  // "1: -> FLOCK  ADVISORY  WRITE 4243 fe:00:12345 0 EOF" waits for it.
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string index, kind;
    fields >> index >> kind;
    FlockEntry entry;
    if (kind == "->") {
      entry.waiting = true;
      fields >> kind;
    }
    if (kind != "FLOCK") continue;
    std::string advisory, access, pid, device;
    fields >> advisory >> access >> pid >> device;
    if (!names_file(device, st)) continue;
    entry.exclusive = access == "WRITE";
    pid_t number = 0;
    entry.pid = parse_whole(pid, number, 10) && number > 0 ? number : 0;
    found.push_back(entry);
  }
  return found;
}

}  // namespace qh::platform
