#include "support/export_targets.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <thread>

namespace qh::test {

namespace {

namespace fs = std::filesystem;

enum class DataHome {
  kMissing,
  kThere,
  kLinked,         // a link to {dir}/disk/qh
  kLinkedMissing,  // a link to {dir}/disk/qh, not made yet
  kLinkedDeeper,   // a link to {dir}/gone/qh, whose parent is missing too
};

struct DataHomePathCase {
  const char* what;
  // QUILLHART_HOME, "{dir}" standing for the sandbox's folder; nothing:
  // unset, so that the data home is ~/.quillhart.
  std::optional<std::string> data_home;
  DataHome state;
  std::string target;  // as typed in the work folder, "{dir}" as above
  // False: the target's own folder cannot be opened, so the export fails
  // on that; nothing is created all the same.
  bool names_data_home = true;
};

std::string in_sandbox(const Sandbox& sb, const std::string& text) {
  const std::string dir = sb.dir().path().string();
  std::string out = text;
  for (size_t at = out.find("{dir}"); at != std::string::npos; at = out.find("{dir}", at + dir.size())) {
    out.replace(at, 5, dir);
  }
  return out;
}

// Every entry below the sandbox's folder but the workspace's own folder,
// links not followed: its path and kind, in order.
std::vector<std::string> sandbox_tree(const Sandbox& sb) {
  std::vector<std::string> out;
  const fs::path own = sb.work() / ".quillhart";
  for (auto it = fs::recursive_directory_iterator(sb.dir().path()); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == own) {
      it.disable_recursion_pending();
      continue;
    }
    const char* kind = it->is_symlink() ? " (link)" : it->is_directory() ? "/" : "";
    out.push_back(fs::relative(it->path(), sb.dir().path()).string() + kind);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

void expect_data_home_path_refused(const std::vector<std::string>& command, const DataHomeRefusal& refusal) {
  const std::vector<DataHomePathCase> cases = {
      {"missing, by its absolute path", "{dir}/qh-home", DataHome::kMissing, "{dir}/qh-home"},
      {"missing, the default ~/.quillhart", std::nullopt, DataHome::kMissing, "{dir}/home/.quillhart"},
      {"missing, named with a trailing slash", "{dir}/qh-home/", DataHome::kMissing, "../qh-home"},
      {"missing, \"..\" in both paths", "{dir}/work/sub/../../qh-home", DataHome::kMissing, "sub/../../qh-home"},
      {"missing, through a linked folder", "{dir}/qh-home", DataHome::kMissing, "up/qh-home"},
      {"missing, a missing folder on the way", "{dir}/state/qh", DataHome::kMissing, "{dir}/state"},
      {"missing, a target with a trailing slash", "{dir}/qh-home", DataHome::kMissing, "{dir}/qh-home/", false},
      {"there, by a relative path", "{dir}/qh-home", DataHome::kThere, "../qh-home"},
      {"there, a target with a trailing slash", "{dir}/qh-home", DataHome::kThere, "../qh-home/"},
      {"there, through a linked folder", "{dir}/qh-home", DataHome::kThere, "up/qh-home"},
      {"~/.quillhart a link to another disk, the folder it leads to", std::nullopt, DataHome::kLinked, "{dir}/disk/qh"},
      {"~/.quillhart a link to another disk, the link", std::nullopt, DataHome::kLinked, "{dir}/home/.quillhart"},
      {"missing, \"..\" after a folder not made yet", "{dir}/missing/../qh-home", DataHome::kMissing, "{dir}/qh-home"},
      {"missing, the folder not made yet before \"..\"", "{dir}/missing/../qh-home", DataHome::kMissing, "../missing"},
      {"~/.quillhart a link to a folder not made yet, where it leads", std::nullopt, DataHome::kLinkedMissing,
       "{dir}/disk/qh"},
      {"~/.quillhart a link to a folder not made yet, the link", std::nullopt, DataHome::kLinkedMissing,
       "{dir}/home/.quillhart"},
      {"a link to a folder whose parent is missing too, that parent", "{dir}/qh-link", DataHome::kLinkedDeeper,
       "{dir}/gone"},
      {"~/.quillhart a link to a folder whose parent is missing too, that parent", std::nullopt,
       DataHome::kLinkedDeeper, "../gone"},
  };
  for (const DataHomePathCase& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sb;
    fs::create_directories(sb.work() / "sub");
    fs::create_directory_symlink(sb.dir().path(), sb.work() / "up");
    std::string data_home = (sb.home() / ".quillhart").string();
    if (c.data_home) {
      data_home = in_sandbox(sb, *c.data_home);
      sb.env["QUILLHART_HOME"] = data_home;
    } else {
      sb.env.erase("QUILLHART_HOME");
    }
    if (c.state == DataHome::kThere) fs::create_directories(data_home);
    fs::create_directories(sb.dir() / "disk");
    if (c.state == DataHome::kLinked) fs::create_directories(sb.dir() / "disk" / "qh");
    if (c.state == DataHome::kLinked || c.state == DataHome::kLinkedMissing) {
      fs::create_directory_symlink(sb.dir() / "disk" / "qh", data_home);
    }
    if (c.state == DataHome::kLinkedDeeper) fs::create_directory_symlink(sb.dir() / "gone" / "qh", data_home);
    const std::string target = in_sandbox(sb, c.target);
    std::vector<std::string> args = command;
    args.push_back(target);
    // The workspace's own folder aside (an export takes its ledger lock
    // there), the run leaves every folder of the sandbox as it was.
    const auto before = sandbox_tree(sb);
    const RunResult r = sb.run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    if (c.names_data_home) {
      EXPECT_EQ(r.err, refusal(target, data_home));
    }
    EXPECT_EQ(sandbox_tree(sb), before);
    if (c.state == DataHome::kMissing) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(data_home)));
      EXPECT_FALSE(fs::exists(fs::symlink_status(sb.dir() / "state")));
      EXPECT_FALSE(fs::exists(fs::symlink_status(sb.dir() / "missing")));
    } else if (c.state == DataHome::kThere || c.state == DataHome::kLinked) {
      EXPECT_TRUE(fs::is_directory(data_home));
      EXPECT_TRUE(fs::is_empty(data_home));
    }
    // The next command reads the data home's settings as usual: nothing
    // stands where the data home is to be.
    const RunResult settings = sb.run({"config", "show"});
    EXPECT_EQ(settings.exit_code, 0) << settings.err;
    if (c.state == DataHome::kLinkedMissing || c.state == DataHome::kLinkedDeeper) continue;
    const RunResult made = sb.run({"admin", "tenant", "create", "acme"});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    EXPECT_TRUE(fs::is_directory(fs::path(data_home) / "auth"));
  }
}

void expect_victim_untouched_by_racing_exports(const std::function<RunResult()>& export_once, int count,
                                               const fs::path& target, const fs::path& victim,
                                               const std::string& refusal) {
  const std::string bytes = read_all(victim);
  const unsigned mode = file_mode(victim);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> links{0};
  std::thread linker([&] {
    while (!done.load()) {
      if (::link(victim.c_str(), target.c_str()) == 0) {
        links.fetch_add(1);
        ::unlink(target.c_str());
      } else if (errno == EEXIST) {
        ::unlink(target.c_str());  // an export written there
      }
    }
  });
  int written = 0;
  for (int i = 0; i < count; ++i) {
    const RunResult r = export_once();
    if (r.exit_code == 0) {
      ++written;
    } else {
      EXPECT_EQ(r.err, refusal) << "export " << i;
    }
  }
  done.store(true);
  linker.join();
  EXPECT_EQ(read_all(victim), bytes);
  EXPECT_EQ(fs::file_size(victim), bytes.size());
  EXPECT_EQ(file_mode(victim), mode);
  EXPECT_EQ(fs::hard_link_count(victim), 1u);
  EXPECT_GT(links.load(), 0u) << written << " of " << count << " exports written";
}

}  // namespace qh::test
