// `quillhart backup create` ended by a signal the moment it has made its
// archive. The archive is the run's own from then on: the signal removes it
// with the staging folder, and the process ends as the signal would. The
// signal comes from a library preloaded into the real program
// (tests/fixtures/signal_on_create.c), sent to the thread that made the file
// as soon as the file is there, as one from outside may come.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/build_paths.h"
#include "support/run_binary.h"
#include "support/scoped_env.h"
#include "support/signal_defaults.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

// A small authentication store, so that the staging folder holds a copy of
// a store when the archive is made.
void make_small_auth_store(const fs::path& data_home) {
  const fs::path store = data_home / "auth/auth.sqlite3";
  fs::create_directories(store.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE keys(id TEXT); INSERT INTO keys VALUES ('k1');", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

// What is in `dir`, by name, sorted.
std::vector<std::string> archive_signal_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(BackupArchiveSignalE2E, ASignalTheMomentTheArchiveIsMadeRemovesIt) {
  default_termination_signals();
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(platform::signal_name(sig));
    Sandbox sb;
    make_small_auth_store(sb.data_home());
    sb.dir().write("qh-home/config.toml", "");
    const fs::path out = sb.work() / "out";
    fs::create_directories(out);
    const auto before = archive_signal_entries(sb.data_home());

    RunOptions opts;
    opts.args = {"backup", "create", "--out", out.string()};
    const auto inherited = sb.env.find("ASAN_OPTIONS");
    opts.env = {
        {"LD_PRELOAD", signal_on_create_library()},
        {"SIGNAL_ON_CREATE_NAME", "quillhart-backup-"},
        {"SIGNAL_ON_CREATE_SIGNAL", std::to_string(sig)},
        // The preloaded library comes before the address checker's runtime.
        {"ASAN_OPTIONS", (inherited != sb.env.end() ? inherited->second + ":" : "") + "verify_asan_link_order=0"},
    };
    // SIGQUIT's default dumps core: not here.
    ScopedNoCoreDumps no_core;
    const RunResult r = sb.run(opts);
    EXPECT_EQ(r.signal, sig) << "exit " << r.exit_code << "\n" << r.out << r.err;
    EXPECT_EQ(archive_signal_entries(out), std::vector<std::string>{});
    // No staging folder nor lock is left beside the stores.
    EXPECT_EQ(archive_signal_entries(sb.data_home()), before);
  }
}

}  // namespace
}  // namespace qh::test
