#include "support/export_targets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "support/run_binary.h"

namespace qh::test {

namespace {

namespace fs = std::filesystem;

enum class DataHome {
  kMissing,
  kThere,
  kLinked,  // a link to {dir}/disk/qh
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
    if (c.state == DataHome::kLinked) {
      fs::create_directories(sb.dir() / "disk" / "qh");
      fs::create_directory_symlink(sb.dir() / "disk" / "qh", data_home);
    }
    const std::string target = in_sandbox(sb, c.target);
    std::vector<std::string> args = command;
    args.push_back(target);
    const RunResult r = sb.run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    if (c.names_data_home) {
      EXPECT_EQ(r.err, refusal(target, data_home));
    }
    if (c.state == DataHome::kMissing) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(data_home)));
      EXPECT_FALSE(fs::exists(fs::symlink_status(sb.dir() / "state")));
    } else {
      EXPECT_TRUE(fs::is_directory(data_home));
      EXPECT_TRUE(fs::is_empty(data_home));
    }
    const RunResult made = sb.run({"admin", "tenant", "create", "acme"});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    EXPECT_TRUE(fs::is_directory(fs::path(data_home) / "auth"));
  }
}

}  // namespace qh::test
