#include "automations/runs_export.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "support/automation_rows.h"
#include "support/temp_dir.h"
#include "task_store/task_store.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

// A second name made after the target was judged, before the export takes
// the name, is refused: the file it names is left exactly as it was
// (content, size and mode).
TEST(RunsExport, ASecondNameMadeAfterTheTargetWasJudgedIsRefused) {
  test::TempDir tmp;
  const fs::path data_home = tmp.path() / "data";
  TaskStore store = test::open_test_store(task_store_dir(data_home));
  test::store_run(store, test::queued_run(test::command_automation("/w", "/bin/true")));
  const fs::path ledger = tmp.write("ws/.quillhart/ledger.jsonl", "{\"id\":\"kept\"}\n");
  const fs::path auth = tmp.write("data/auth/auth.sqlite3", "keys");
  fs::create_directories(tmp.path() / "out");

  struct LinkedCase {
    const char* what;
    fs::path kept;
    std::string refusal;  // what follows "Refusing to export over <target>: it is "
  };
  const std::vector<LinkedCase> cases = {
      {"a workspace's live ledger", ledger, "not a regular file with a single name"},
      {"a file of the data home", auth, "one of quillhart's own files in its data home " + data_home.string()},
  };
  for (const LinkedCase& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = tmp.path() / "out" / (c.kept.filename().string() + ".jsonl");
    auto opened = open_runs_export_target(target, data_home);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    fs::create_hard_link(c.kept, target);
    ASSERT_EQ(::chmod(c.kept.c_str(), 0640), 0);
    const std::string before = test::read_all(c.kept);

    auto exported = export_workspace_runs(store, "/w", opened.value());
    ASSERT_FALSE(exported.ok());
    EXPECT_EQ(exported.error().to_string(),
              "Refusing to export over " + target.string() + ": it is " + c.refusal + "; choose another path");
    EXPECT_EQ(test::read_all(c.kept), before);
    EXPECT_EQ(fs::file_size(c.kept), before.size());
    EXPECT_EQ(test::file_mode(c.kept), 0640u);
  }
  // A FIFO made there meanwhile, with a reader so that it opens at once, is
  // refused in the same words, the braces of its name shown as they are.
  const fs::path fifo = tmp.path() / "out" / "runs {0}.jsonl";
  auto fifo_target = open_runs_export_target(fifo, data_home);
  ASSERT_TRUE(fifo_target.ok()) << fifo_target.error().to_string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0640), 0);
  const UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  auto into_fifo = export_workspace_runs(store, "/w", fifo_target.value());
  ASSERT_FALSE(into_fifo.ok());
  EXPECT_EQ(into_fifo.error().to_string(), "Refusing to export over " + fifo.string() +
                                               ": it is not a regular file with a single name; choose another path");
  EXPECT_EQ(test::file_mode(fifo), 0640u);

  // The same target with a single name is written.
  const fs::path fresh = tmp.path() / "out" / "fresh.jsonl";
  auto opened = open_runs_export_target(fresh, data_home);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  auto exported = export_workspace_runs(store, "/w", opened.value());
  ASSERT_TRUE(exported.ok()) << exported.error().to_string();
  EXPECT_EQ(exported.value(), 1u);
  EXPECT_EQ(test::file_mode(fresh), 0600u);
  // A refused export leaves nothing of itself behind.
  for (const auto& entry : fs::directory_iterator(tmp.path() / "out")) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace qh
