#include "handoff/handoff_write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fmt/format.h>

#include "core/files.h"
#include "core/random.h"

namespace qh {

Status write_handoff_atomically(const std::filesystem::path& target, std::string_view text) {
  auto tmp = target;
  tmp.replace_extension(uuid_v4() + ".tmp");
  if (auto s = write_private_file(tmp, text); !s.ok()) {
    return std::move(s).error().context(fmt::format("could not write temporary handoff {}", tmp.string()));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return AppError::from_errno(err, fmt::format("could not install handoff {}", target.string()));
  }
  if (::chmod(target.c_str(), 0600) != 0) return AppError::from_errno(errno);
  return ok_status();
}

}  // namespace qh
