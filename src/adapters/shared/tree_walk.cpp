#include "adapters/shared/tree_walk.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/text.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

bool vanished(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

AppError walk_error(const fs::path& dir, const std::error_code& ec) {
  return AppError(fmt::format("{}: {}", display_path(dir), ec.message()));
}

Status walk_dir(const fs::path& dir, int level, int max_level, WalkErrors errors,
                const std::function<Status(const WalkEntry&)>& visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (vanished(ec) || errors == WalkErrors::Skip) return ok_status();
    return walk_error(dir, ec);
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code tec;
    const fs::file_status st = entry.symlink_status(tec);
    if (tec) {
      if (vanished(tec) || errors == WalkErrors::Skip) continue;
      return walk_error(entry.path(), tec);
    }
    WalkEntry we{entry.path(), st.type(), level};
    QH_TRY_STATUS(visit(we));
    if (st.type() == fs::file_type::directory && level < max_level) {
      QH_TRY_STATUS(walk_dir(entry.path(), level + 1, max_level, errors, visit));
    }
  }
  if (ec && !vanished(ec) && errors == WalkErrors::Fail) return walk_error(dir, ec);
  return ok_status();
}

}  // namespace

Status walk_store_tree(const fs::path& root, int max_level, WalkErrors errors,
                       const std::function<Status(const WalkEntry&)>& visit) {
  if (max_level < 1) return ok_status();
  return walk_dir(root, 1, max_level, errors, visit);
}

std::optional<SessionTime> walked_modified_time(const fs::path& path) {
  std::error_code ec;
  const auto t = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return session_time_from_file_time(t);
}

SessionTime file_modified_or_epoch(const fs::path& path) {
  std::error_code ec;
  const auto t = fs::last_write_time(path, ec);
  if (ec) return session_time_epoch();
  return session_time_from_file_time(t);
}

std::vector<CandidateFile> collect_jsonl_files(const fs::path& dir, int depth) {
  std::vector<CandidateFile> out;
  (void)walk_store_tree(dir, depth + 1, WalkErrors::Skip, [&](const WalkEntry& e) -> Status {
    if (e.type != fs::file_type::regular) return ok_status();
    const std::string& name = e.path.native();
    if (name.size() < 6 || name.compare(name.size() - 6, 6, ".jsonl") != 0) return ok_status();
    if (auto m = walked_modified_time(e.path)) out.push_back(CandidateFile{e.path, *m});
    return ok_status();
  });
  std::stable_sort(out.begin(), out.end(),
                   [](const CandidateFile& a, const CandidateFile& b) { return a.modified > b.modified; });
  return out;
}

}  // namespace qh
