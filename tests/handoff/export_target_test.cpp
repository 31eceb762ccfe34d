#include "handoff/export_target.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/forked_child.h"
#include "support/other_user.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The judge's answer for `target`, a kept file told by its kind; nothing
// when the export may take the name.
struct Judged {
  bool opened = false;
  std::optional<ExportRefusal> why;
  std::optional<KeptFileKind> kept;
  int os_error = 0;
};

Judged judge(const fs::path& target, const ExportOpening& opening) {
  Judged out;
  auto opened = open_export_target(target, opening);
  if (!opened.ok()) return out;
  out.opened = true;
  if (auto refused = judge_export_target(opened.value(), opening.data_home)) {
    out.why = refused->why;
    if (refused->kept) out.kept = refused->kept->kind;
    out.os_error = refused->os_error;
  }
  return out;
}

// A relative target is judged from the working directory as $PWD names it
// too, when $PWD is absolute and names the folder the path starts from: a
// shell that entered a workspace's `.quillhart` through its link (`cd
// ws/.quillhart`) still names the link, though the folder's own path no
// longer shows it. $PWD only adds refusals.
TEST(ExportTarget, ARelativeTargetIsJudgedFromTheWorkingDirectoryAsPwdNamesIt) {
  TempDir tmp;
  tmp.write("store/policy.toml", "kept");
  tmp.write("store/sub/notes.md", "kept");
  tmp.write("other/.quillhart/policy.toml", "kept");
  fs::create_directories(tmp.path() / "ws");
  fs::create_directories(tmp.path() / "plain");
  fs::create_directory_symlink("../store", tmp.path() / "ws" / ".quillhart");
  const fs::path store = tmp.path() / "store";
  const std::string through_link = (tmp.path() / "ws" / ".quillhart").string();
  struct PwdCase {
    const char* what;
    fs::path base;  // the folder a relative path starts from
    std::optional<std::string> pwd;
    std::string typed;
    bool refused;
  };
  const std::vector<PwdCase> cases = {
      {"the workspace's policy", store, through_link, "policy.toml", true},
      {"through \".\"", store, through_link, "./policy.toml", true},
      {"below it", store, through_link, "sub/notes.md", true},
      {"\"..\" out of it", store, through_link, "../free.md", false},
      {"$PWD with a trailing slash", store, through_link + "/", "policy.toml", true},
      {"no $PWD: the folder by its own path", store, std::nullopt, "policy.toml", false},
      {"an absolute target", store, through_link, (store / "policy.toml").string(), false},
      // Another folder's $PWD would reach the policy through the link.
      {"$PWD names another folder", tmp.path() / "plain", through_link, "../store/policy.toml", false},
      {"$PWD names no folder", store, (tmp.path() / "missing").string(), "policy.toml", false},
  };
  for (const PwdCase& c : cases) {
    SCOPED_TRACE(c.what);
    ExportOpening opening{.kind = ExportKind::kLedger, .data_home = tmp.path() / "data", .base = c.base, .env = {}};
    opening.env = [&](std::string_view name) { return name == "PWD" ? c.pwd : std::nullopt; };
    const Judged judged = judge(c.typed, opening);
    ASSERT_TRUE(judged.opened);
    EXPECT_EQ(judged.why.has_value(), c.refused);
    if (c.refused && judged.why) {
      EXPECT_EQ(*judged.why, ExportRefusal::kKeptFile);
      EXPECT_EQ(judged.kept, KeptFileKind::kWorkspaceFile);
    }
  }
  // A $PWD that is not absolute names nothing, though from the working
  // directory (the store, in a child) it would lead back there through the
  // link.
  const fs::path data_home = tmp.path() / "data";
  test::ForkedChild relative([] { return true; },
                             [&] {
                               if (::chdir(store.c_str()) != 0) return 2;
                               ExportOpening opening{
                                   .kind = ExportKind::kRuns, .data_home = data_home, .base = {}, .env = {}};
                               opening.env = [](std::string_view name) {
                                 return name == "PWD" ? std::optional<std::string>("../ws/.quillhart") : std::nullopt;
                               };
                               const Judged judged = judge("policy.toml", opening);
                               if (!judged.opened) return 3;
                               return judged.why ? 1 : 0;
                             });
  ASSERT_TRUE(relative.ready());
  EXPECT_EQ(relative.end().exit_code, 0);
}

// Whether the user may write the target is asked of the effective ids, as
// opening it for writing would decide, not of the real ones: a process
// whose real and effective users differ (a set-user-ID program, say) is
// judged as the user it acts as. Each row runs in a child that takes those
// ids and reports the judge's answer in its exit status.
TEST(ExportTarget, WhetherTheUserMayWriteIsAskedOfTheEffectiveIds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take other real and effective ids";
  TempDir tmp;
  const fs::path out = tmp.path() / "out";
  fs::create_directories(out);
  const auto everyone_enters = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(tmp.path(), everyone_enters);
  fs::permissions(out, everyone_enters);
  std::ofstream(out / "roots.jsonl") << "root's file\n";
  ASSERT_EQ(::chmod((out / "roots.jsonl").c_str(), 0644), 0);
  std::ofstream(out / "read-only.jsonl") << "nobody's read-only file\n";
  test::OtherUser::give(out / "read-only.jsonl");
  ASSERT_EQ(::chmod((out / "read-only.jsonl").c_str(), 0444), 0);
  constexpr uid_t kNobody = test::OtherUser::kUid;

  // How the child reports.
  enum Answer { kMayWrite = 0, kMayNotWrite = 1, kOtherRefusal = 2, kNotOpened = 3, kIdsNotTaken = 4 };
  struct IdsCase {
    const char* what;
    uid_t real;
    uid_t effective;
    const char* file;
    Answer answer;
  };
  const std::vector<IdsCase> cases = {
      {"real root, effective nobody: root's file", 0, kNobody, "roots.jsonl", kMayNotWrite},
      {"real nobody, effective root: a read-only file", kNobody, 0, "read-only.jsonl", kMayWrite},
      {"nobody throughout: root's file", kNobody, kNobody, "roots.jsonl", kMayNotWrite},
  };
  for (const IdsCase& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = out / c.file;
    const fs::path data_home = tmp.path() / "data";
    test::ForkedChild child(
        [] { return true; },
        [&] {
          if (::setgroups(0, nullptr) != 0 || ::setresgid(c.real, c.effective, c.effective) != 0 ||
              ::setresuid(c.real, c.effective, c.effective) != 0) {
            return int{kIdsNotTaken};
          }
          const Judged judged =
              judge(target, ExportOpening{.kind = ExportKind::kLedger, .data_home = data_home, .base = {}, .env = {}});
          if (!judged.opened) return int{kNotOpened};
          if (!judged.why) return int{kMayWrite};
          if (*judged.why == ExportRefusal::kNotWritable && judged.os_error == EACCES) {
            return int{kMayNotWrite};
          }
          return int{kOtherRefusal};
        });
    ASSERT_TRUE(child.ready());
    const test::ForkedChildEnd end = child.end();
    EXPECT_EQ(end.signal, 0);
    EXPECT_EQ(end.exit_code, c.answer);
  }
}

}  // namespace
}  // namespace qh
