#include "handoff/kept_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/folder_walk.h"
#include "core/unique_fd.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// What kept_file_at finds for `rel` below the temporary folder, with the
// data home at `data_home` there (`home/data` unless given), the folder
// walked to as an export walks to it, for an export that may replace an
// archived ledger export unless `archives` says otherwise.
std::optional<KeptFile> kept_at(const TempDir& tmp, const fs::path& rel, const std::string& data_home = "home/data",
                                bool archives = true) {
  const fs::path target = tmp.path() / rel;
  const std::string home = tmp.path().string() + "/" + data_home;
  KeptFileRules rules;
  rules.ledger_archives_replaceable = archives;
  KeptFolderWalk walk(rules, home);
  auto dir = open_folder_walked(AT_FDCWD, target.parent_path(), walk.on_step());
  EXPECT_TRUE(dir.ok()) << target;
  if (!dir.ok()) return std::nullopt;
  return kept_file_at(dir.value().get(), target.filename().string(), home, rules);
}

// A target below the temporary folder, and what kept_file_at finds it to
// be (nothing: no kept file).
struct KeptCase {
  const char* rel;
  std::optional<KeptFileKind> kind;
};

void expect_kinds(const TempDir& tmp, const std::vector<KeptCase>& cases) {
  for (const KeptCase& c : cases) {
    SCOPED_TRACE(c.rel);
    const auto kept = kept_at(tmp, c.rel);
    ASSERT_EQ(kept.has_value(), c.kind.has_value());
    if (kept) {
      EXPECT_EQ(kept->kind, *c.kind);
    }
  }
}

TEST(KeptFiles, TellsKeptFilesFromOthersByTheFolderThatHoldsThem) {
  TempDir tmp;
  tmp.write("ws/.quillhart/ledger.jsonl", "");
  tmp.write("ws/notes/ledger.jsonl", "");
  tmp.write("ws/.quillhart/ledger-export-1.jsonl", "");
  tmp.write("ws/.quillhart/checkpoints/first.md", "");
  tmp.write("home/data/tasks/tasks.sqlite3", "");
  tmp.write("home/data/maintenance-evidence/job/digest/evidence.json", "{}");
  tmp.write("home/data-old/tasks.sqlite3", "");
  fs::create_directories(tmp.path() / "links");
  // A folder linked under another name is judged by the folder itself.
  fs::create_directory_symlink(tmp.path() / "ws" / ".quillhart", tmp.path() / "links" / "state");
  fs::create_directory_symlink(tmp.path() / "ws" / "notes", tmp.path() / "links" / ".quillhart");
  fs::create_symlink("../home/data/tasks/tasks.sqlite3", tmp.path() / "links" / "relative.jsonl");
  fs::create_symlink("chain.jsonl", tmp.path() / "links" / "loop.jsonl");
  fs::create_symlink("loop.jsonl", tmp.path() / "links" / "chain.jsonl");

  const std::vector<KeptCase> cases = {
      {"ws/.quillhart/ledger.jsonl", KeptFileKind::kLiveLedger},
      {"ws/.quillhart/ledger.lock", KeptFileKind::kLedgerLock},
      {"ws/.quillhart/ledger-export-1.jsonl", std::nullopt},
      {"ws/.quillhart/ledger-export-2.jsonl", std::nullopt},
      // Every other file in a workspace's own folder, there or not, and
      // below it.
      {"ws/.quillhart/policy.toml", KeptFileKind::kWorkspaceFile},
      {"ws/.quillhart/profiles.json", KeptFileKind::kWorkspaceFile},
      {"ws/.quillhart/ledger-export-1.json", KeptFileKind::kWorkspaceFile},
      {"ws/.quillhart/checkpoints/first.md", KeptFileKind::kWorkspaceFile},
      {"ws/.quillhart/checkpoints/ledger-export-1.jsonl", KeptFileKind::kWorkspaceFile},
      {"links/state/steering.json", KeptFileKind::kWorkspaceFile},
      {"ws/notes/policy.toml", std::nullopt},
      {"ws/notes/ledger.jsonl", std::nullopt},
      {"links/state/ledger.jsonl", KeptFileKind::kLiveLedger},
      // A folder reached through an entry named `.quillhart` is a
      // workspace's own folder, whatever it is called on disk.
      {"links/.quillhart/ledger.jsonl", KeptFileKind::kLiveLedger},
      {"home/data/anything.txt", KeptFileKind::kDataHome},
      {"home/data/tasks/tasks.sqlite3-wal", KeptFileKind::kDataHome},
      // As deep as the data home's own files lie.
      {"home/data/maintenance-evidence/job/digest/evidence.json", KeptFileKind::kDataHome},
      {"home/data/maintenance-evidence/job/digest/evidence.json.tmp", KeptFileKind::kDataHome},
      {"home/data-old/tasks.sqlite3", std::nullopt},
      {"links/relative.jsonl", KeptFileKind::kDataHome},
      {"links/loop.jsonl", std::nullopt},
  };
  expect_kinds(tmp, cases);
  const auto store = kept_at(tmp, "links/relative.jsonl");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->name, "tasks.sqlite3");
  EXPECT_TRUE(kept_file_in(*store, tmp.path() / "home" / "data" / "tasks"));
  EXPECT_FALSE(kept_file_in(*store, tmp.path() / "home" / "data"));
}

// A folder the path reaches through a link below a workspace's own folder
// or below the data home (a checkpoint folder kept elsewhere, the data
// home's task store on another disk) is theirs too, until a ".." of the
// path as given climbs back out of where the link stands; a ".." of what a
// link points at never does. Named by its own path, with neither on the
// way, such a folder is nobody's. The name `.quillhart` itself is a
// workspace's own folder, there or not yet.
TEST(KeptFiles, AFolderReachedThroughALinkBelowAWorkspaceOrTheDataHomeIsKept) {
  TempDir tmp;
  tmp.write("ws/.quillhart/ledger.jsonl", "");
  tmp.write("shared/cp/first.md", "");
  tmp.write("shared/cp/deeper/second.md", "");
  tmp.write("store/policy.toml", "");
  tmp.write("disk2/qh-tasks/tasks.sqlite3", "");
  tmp.write("disk2/evidence/job/digest/evidence.json", "{}");
  tmp.write("outside/notes.jsonl", "");
  fs::create_directories(tmp.path() / "home" / "data");
  fs::create_directories(tmp.path() / "fresh");
  fs::create_directories(tmp.path() / "lw");
  fs::create_directories(tmp.path() / "links");
  fs::create_directory_symlink("../../shared/cp", tmp.path() / "ws" / ".quillhart" / "checkpoints");
  fs::create_directory_symlink("..", tmp.path() / "ws" / ".quillhart" / "up");
  fs::create_directory_symlink("../store", tmp.path() / "lw" / ".quillhart");
  fs::create_directory_symlink("../ws/.quillhart", tmp.path() / "links" / "via");
  fs::create_directory_symlink("../../disk2/qh-tasks", tmp.path() / "home" / "data" / "tasks");
  fs::create_directory_symlink(tmp.path() / "disk2" / "evidence",
                               tmp.path() / "home" / "data" / "maintenance-evidence");
  fs::create_symlink("../ws/.quillhart/checkpoints/first.md", tmp.path() / "links" / "to-checkpoint.md");
  fs::create_symlink("../home/data/tasks/tasks.sqlite3", tmp.path() / "links" / "to-store.jsonl");
  fs::create_symlink("../../outside/notes.jsonl", tmp.path() / "ws" / ".quillhart" / "ledger-export-9.jsonl");
  fs::create_symlink("../outside/notes.jsonl", tmp.path() / "links" / "ledger-export-9.jsonl");

  const std::vector<KeptCase> cases = {
      // Below a workspace's own folder, through a link that leads out of it:
      // below it, not in it (no live ledger, no archive there).
      {"ws/.quillhart/checkpoints/first.md", KeptFileKind::kWorkspaceFile},
      {"ws/.quillhart/checkpoints/new.md", KeptFileKind::kWorkspaceFile},
      {"ws/.quillhart/checkpoints/ledger.jsonl", KeptFileKind::kWorkspaceFile},
      {"ws/.quillhart/checkpoints/ledger-export-1.jsonl", KeptFileKind::kWorkspaceFile},
      {"ws/.quillhart/checkpoints/deeper/second.md", KeptFileKind::kWorkspaceFile},
      // ".." back to the workspace's own folder stays inside; one more
      // climbs out, to wherever the system takes it.
      {"ws/.quillhart/checkpoints/../policy.toml", KeptFileKind::kWorkspaceFile},
      {"ws/.quillhart/checkpoints/../../free.md", std::nullopt},
      {"ws/.quillhart/checkpoints/deeper/../../free.md", KeptFileKind::kWorkspaceFile},
      // A link that leads back up to the workspace: its ".." climbs nowhere.
      {"ws/.quillhart/up/notes.md", KeptFileKind::kWorkspaceFile},
      // A link to the workspace's folder, and ".." after it.
      {"links/via/checkpoints/first.md", KeptFileKind::kWorkspaceFile},
      {"links/via/../free.md", std::nullopt},
      // Inside the data home, through its links to another disk.
      {"home/data/tasks/tasks.sqlite3", KeptFileKind::kDataHome},
      {"home/data/tasks/tasks.sqlite3-wal", KeptFileKind::kDataHome},
      {"home/data/tasks/../config.toml", KeptFileKind::kDataHome},
      {"home/data/tasks/../../free.md", std::nullopt},
      {"home/data/maintenance-evidence/job/digest/evidence.json", KeptFileKind::kDataHome},
      {"home/data/maintenance-evidence/job/digest/../../../../disk2/free.md", std::nullopt},
      // A link at the name is followed from where the path left off.
      {"links/to-checkpoint.md", KeptFileKind::kWorkspaceFile},
      {"links/to-store.jsonl", KeptFileKind::kDataHome},
      // An archive in a workspace's own folder that is a link out of it lies
      // inside; the same link elsewhere does not.
      {"ws/.quillhart/ledger-export-9.jsonl", KeptFileKind::kWorkspaceFile},
      {"links/ledger-export-9.jsonl", std::nullopt},
      // The folders those links lead to, named by their own paths.
      {"shared/cp/first.md", std::nullopt},
      {"disk2/qh-tasks/tasks.sqlite3", std::nullopt},
      {"disk2/evidence/job/digest/evidence.json", std::nullopt},
      // The name `.quillhart`: a workspace's folder, a link to one, and a
      // folder with no workspace yet.
      {"ws/.quillhart", KeptFileKind::kWorkspaceFolder},
      {"lw/.quillhart", KeptFileKind::kWorkspaceFolder},
      {"fresh/.quillhart", KeptFileKind::kWorkspaceFolder},
      {"fresh/.quillhart2", std::nullopt},
  };
  expect_kinds(tmp, cases);
  const auto folder = kept_at(tmp, "fresh/.quillhart");
  ASSERT_TRUE(folder);
  EXPECT_EQ(kept_file_description(*folder, tmp.path() / "home" / "data"), "a workspace's .quillhart folder");
}

// A link counts as one step of the path as given, however deep it leads:
// a ".." after it climbs out only into a folder that is neither one the
// inside holds (a workspace's own folder, the data home, where a link
// passed inside them led) nor below one, compared on disk. A workspace's
// folder inside another's is inside the outer one too: climbing out of the
// inner one alone stays inside.
TEST(KeptFiles, ADotDotAfterALinkIsJudgedByTheFolderItLandsIn) {
  TempDir tmp;
  tmp.write("ws/.quillhart/x/.quillhart/policy.toml", "");
  tmp.write("shared/cp/first.md", "");
  tmp.write("disk2/qh-tasks/tasks.sqlite3", "");
  fs::create_directories(tmp.path() / "shared" / "cp" / "a" / "b");
  fs::create_directories(tmp.path() / "disk2" / "qh-tasks" / "automation-worktrees");
  fs::create_directories(tmp.path() / "home" / "data");
  fs::create_directories(tmp.path() / "me");
  fs::create_directories(tmp.path() / "elsewhere");
  fs::create_directory_symlink("../../shared/cp", tmp.path() / "ws" / ".quillhart" / "checkpoints");
  fs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "ws" / ".quillhart" / "out");
  fs::create_directory_symlink(tmp.path() / "disk2" / "qh-tasks", tmp.path() / "home" / "data" / "tasks");
  // The user's shortcuts deep below a kept folder.
  fs::create_directory_symlink("../ws/.quillhart/checkpoints/a/b", tmp.path() / "me" / "cps");
  fs::create_directory_symlink(tmp.path() / "home" / "data" / "tasks" / "automation-worktrees",
                               tmp.path() / "me" / "wt");

  const std::vector<KeptCase> cases = {
      {"me/cps/../../first.md", KeptFileKind::kWorkspaceFile},
      {"me/cps/../new.md", KeptFileKind::kWorkspaceFile},
      {"me/cps/new.md", KeptFileKind::kWorkspaceFile},
      // Above the folder the checkpoints link leads to.
      {"me/cps/../../../free.md", std::nullopt},
      {"me/wt/../tasks.sqlite3", KeptFileKind::kDataHome},
      {"me/wt/../../free.md", std::nullopt},
      // Out of the inner workspace's folder, still in the outer one, and
      // on through its link.
      {"ws/.quillhart/x/.quillhart/../policy.toml", KeptFileKind::kWorkspaceFile},
      {"ws/.quillhart/x/.quillhart/../../out/free.md", KeptFileKind::kWorkspaceFile},
      {"ws/.quillhart/x/.quillhart/../../../free.md", std::nullopt},
      {"elsewhere/free.md", std::nullopt},
  };
  expect_kinds(tmp, cases);
}

TEST(KeptFiles, FindsASecondNameOfADataHomeFile) {
  TempDir tmp;
  const fs::path data = tmp.path() / "data";
  tmp.write("data/auth/auth.sqlite3", "keys");
  tmp.write("data/work/repo/.git/config", "");
  tmp.write("data/work/repo/objects.pack", "a clone's file");
  tmp.write("data/maintenance-evidence/job/digest/evidence.json", "{}");
  tmp.write("plain.jsonl", "");
  fs::create_hard_link(data / "auth" / "auth.sqlite3", tmp.path() / "auth.jsonl");
  fs::create_hard_link(data / "maintenance-evidence" / "job" / "digest" / "evidence.json",
                       tmp.path() / "evidence.jsonl");
  fs::create_hard_link(data / "work" / "repo" / "objects.pack", tmp.path() / "pack.jsonl");

  const auto linked = [&](const char* name) {
    struct stat st {};
    EXPECT_EQ(::lstat((tmp.path() / name).c_str(), &st), 0) << name;
    return kept_file_linked(st, data);
  };
  const auto auth = linked("auth.jsonl");
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->name, "auth.sqlite3");
  EXPECT_TRUE(kept_file_in(*auth, data / "auth"));
  // As deep as the data home's own files lie.
  const auto evidence = linked("evidence.jsonl");
  ASSERT_TRUE(evidence);
  EXPECT_EQ(evidence->name, "evidence.json");
  EXPECT_TRUE(kept_file_in(*evidence, data / "maintenance-evidence" / "job" / "digest"));
  // A checkout inside the data home is not searched; a file with one name
  // has no other.
  EXPECT_FALSE(linked("pack.jsonl"));
  EXPECT_FALSE(linked("plain.jsonl"));
}

// The data home's own path is kept whether the data home is there or not: a
// file made there would leave no room for it. It is judged by the folder
// that holds it, however either path is spelled, and a data home reached
// through a link (a `~/.quillhart` on another disk) is the folder it leads
// to.
TEST(KeptFiles, TheDataHomesOwnPathIsKeptWhetherItIsThereOrNot) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "sub");
  fs::create_directories(tmp.path() / "disk" / "real");
  fs::create_directories(tmp.path() / "disk" / "other");
  tmp.write("disk/real/tasks/tasks.sqlite3", "");
  fs::create_directory_symlink(tmp.path(), tmp.path() / "sub" / "up");
  fs::create_directory_symlink(tmp.path() / "disk" / "real", tmp.path() / "home-link");
  fs::create_symlink(tmp.path() / "qh", tmp.path() / "sub" / "to-missing");
  // Links to a folder not made yet, and to one whose parent is missing too.
  fs::create_directory_symlink(tmp.path() / "disk" / "later", tmp.path() / "to-later");
  fs::create_directory_symlink("disk/later", tmp.path() / "relative-to-later");
  fs::create_directory_symlink(tmp.path() / "gone" / "qh", tmp.path() / "to-gone");
  fs::create_directory_symlink("to-gone", tmp.path() / "to-to-gone");

  struct DataHomePathCase {
    const char* data_home;  // below the temporary folder; "missing" ones are not there
    const char* rel;
    std::optional<KeptFileKind> kind;
  };
  const std::vector<DataHomePathCase> cases = {
      {"qh", "qh", KeptFileKind::kDataHomePath},
      {"qh/", "qh", KeptFileKind::kDataHomePath},
      {"sub/../qh", "qh", KeptFileKind::kDataHomePath},
      {"sub/up/qh", "qh", KeptFileKind::kDataHomePath},
      {"qh", "sub/up/qh", KeptFileKind::kDataHomePath},
      {"qh", "sub/to-missing", KeptFileKind::kDataHomePath},
      {"qh", "sub/qh", std::nullopt},
      {"qh", "qh2", std::nullopt},
      // A folder on the way that is missing leaves no room either.
      {"missing/qh", "missing", KeptFileKind::kDataHomePath},
      {"missing/more/qh", "missing", KeptFileKind::kDataHomePath},
      {"missing/qh", "sub/missing", std::nullopt},
      // ".." after a folder not made yet comes back out of it, as the
      // folder's making would.
      {"missing/../qh", "qh", KeptFileKind::kDataHomePath},
      {"missing/../qh", "missing", KeptFileKind::kDataHomePath},
      {"missing/more/../../qh", "qh", KeptFileKind::kDataHomePath},
      {"missing/more/../qh", "qh", std::nullopt},
      {"missing/../qh", "qh2", std::nullopt},
      // A link to a folder not made yet: where it leads and the link.
      {"to-later", "disk/later", KeptFileKind::kDataHomePath},
      {"to-later", "to-later", KeptFileKind::kDataHomePath},
      {"relative-to-later/", "disk/later", KeptFileKind::kDataHomePath},
      {"to-later", "disk/other", std::nullopt},
      // One whose parent is missing too: that parent, and each link.
      {"to-gone", "gone", KeptFileKind::kDataHomePath},
      {"to-to-gone", "gone", KeptFileKind::kDataHomePath},
      {"to-to-gone", "to-gone", KeptFileKind::kDataHomePath},
      {"to-to-gone", "to-to-gone", KeptFileKind::kDataHomePath},
      {"to-gone", "sub/gone", std::nullopt},
      // There: the folder itself, and whatever leads to it.
      {"disk/real", "disk/real", KeptFileKind::kDataHomePath},
      {"disk/real/", "sub/up/disk/real", KeptFileKind::kDataHomePath},
      {"disk/other/../real", "home-link", KeptFileKind::kDataHomePath},
      {"disk/real", "disk/other", std::nullopt},
      {"disk/real", "disk/real/tasks/", KeptFileKind::kDataHome},
      // Through a link to the folder on another disk.
      {"home-link", "disk/real", KeptFileKind::kDataHomePath},
      {"home-link", "home-link", KeptFileKind::kDataHomePath},
      {"home-link", "disk/real/tasks/tasks.sqlite3", KeptFileKind::kDataHome},
      {"home-link", "disk/real/settings.toml", KeptFileKind::kDataHome},
      {"home-link", "disk/other/settings.toml", std::nullopt},
  };
  for (const DataHomePathCase& c : cases) {
    SCOPED_TRACE(std::string(c.data_home) + " / " + c.rel);
    const auto kept = kept_at(tmp, c.rel, c.data_home);
    EXPECT_EQ(kept.has_value(), c.kind.has_value());
    if (kept && c.kind) {
      EXPECT_EQ(kept->kind, *c.kind);
    }
  }
  const fs::path home = tmp.path() / "qh";
  const auto kept = kept_at(tmp, "qh", "qh");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept_file_description(*kept, home), "quillhart's data home " + home.string());
  EXPECT_FALSE(fs::exists(fs::symlink_status(home)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "missing")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "disk" / "later")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "gone")));
}

}  // namespace
}  // namespace qh
