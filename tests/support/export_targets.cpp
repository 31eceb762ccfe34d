/*
 * Shared checks for how export commands treat their target path. Each check builds files, links,
 * fifos or swapped folders under a test folder. It then runs the export through a function the
 * caller supplies and compares exit code, output and error text with a refusal the caller builds.
 * Afterwards it checks that kept files' bytes, sizes, modes and link counts, and folders'
 * modification times, are unchanged. A refusal thus shows that nothing was written, or even
 * created and removed. LinkedWorkspace and KeptBehindLinks build their trees in their constructors
 * and keep the expected contents, so their target lists and checks must use that same root.
 */
#include "support/export_targets.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "support/names_swapping.h"
#include "support/other_user.h"

namespace qh::test {

namespace {

namespace fs = std::filesystem;

// How a case prepares the data home before the export runs.
enum class DataHome {
  kMissing,
  kThere,
  kLinked,         // a link to {dir}/disk/qh
  kLinkedMissing,  // a link to {dir}/disk/qh, not made yet
  // Neither {dir}/gone nor {dir}/gone/qh is made, so the link dangles two levels deep.
  kLinkedDeeper,   // a link to {dir}/gone/qh, whose parent is missing too
};

// One row of the data-home table. The target is appended to the caller's command as its last
// argument.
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

// Replaces every "{dir}" with the sandbox folder; 5 is the length of "{dir}". The search resumes
// after the inserted text, so the folder path itself is never searched. Example: with folder /t/x,
// "{dir}/qh-home" becomes "/t/x/qh-home".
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
  // recursive_directory_iterator does not follow links by default, so a link is listed once with "
  // (link)" and its target is not walked. Folders end in "/". Sorting makes the before and after
  // lists comparable whatever order the iteration took.
  std::vector<std::string> out;
  const fs::path own = sb.work() / ".quillhart";
  for (auto it = fs::recursive_directory_iterator(sb.dir().path()); it != fs::recursive_directory_iterator(); ++it) {
    // disable_recursion_pending together with continue leaves out both the workspace's own folder
    // and everything below it.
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

// Each case gets a fresh Sandbox, so no case sees another's links or environment. The command must
// fail with exit 1 and no output. When names_data_home is set, the error must equal
// refusal(target, data_home). The tree must be unchanged. Finally, config show and, for most
// states, tenant create must succeed, showing that the data home was left usable.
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
    // sub and the "up" link back to the sandbox folder exist in every case. They give
    // "sub/../../qh-home" and "up/qh-home" something to resolve through.
    fs::create_directories(sb.work() / "sub");
    fs::create_directory_symlink(sb.dir().path(), sb.work() / "up");
    // Without QUILLHART_HOME the data home is home/.quillhart. erase does nothing when the
    // variable is absent.
    std::string data_home = (sb.home() / ".quillhart").string();
    if (c.data_home) {
      data_home = in_sandbox(sb, *c.data_home);
      sb.env["QUILLHART_HOME"] = data_home;
    } else {
      sb.env.erase("QUILLHART_HOME");
    }
    if (c.state == DataHome::kThere) fs::create_directories(data_home);
    // disk is made in every case, so the listing taken before the run always holds it.
    fs::create_directories(sb.dir() / "disk");
    if (c.state == DataHome::kLinked) fs::create_directories(sb.dir() / "disk" / "qh");
    if (c.state == DataHome::kLinked || c.state == DataHome::kLinkedMissing) {
      // The link takes the data home's own name. For kLinkedMissing it dangles, because disk/qh is
      // not made.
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
    // Missing cases also check that no name along the way was made: {dir}/state for the
    // "{dir}/state/qh" case and {dir}/missing for the ".." cases.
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
    // For the dangling-link states the case ends after config show. The other states go on to
    // create a tenant, which must make the data home's auth folder.
    if (c.state == DataHome::kLinkedMissing || c.state == DataHome::kLinkedDeeper) continue;
    const RunResult made = sb.run({"admin", "tenant", "create", "acme"});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    EXPECT_TRUE(fs::is_directory(fs::path(data_home) / "auth"));
  }
}

// A second thread keeps hard-linking the victim at the target's name while count exports run one
// after another. Each export must either succeed or fail with exactly the given refusal.
// Afterwards the victim must have its bytes, size and mode, and a link count of 1. At least one
// link must have been made, or the race never happened.
void expect_victim_untouched_by_racing_exports(const std::function<RunResult()>& export_once, int count,
                                               const fs::path& target, const fs::path& victim,
                                               const std::string& refusal) {
  const std::string bytes = read_all(victim);
  const unsigned mode = file_mode(victim);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> links{0};
  std::thread linker([&] {
    while (!done.load()) {
      // link succeeds only while the name is free. The new name is counted and then unlinked at
      // once, so the next attempt finds the name free again.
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
  // done is set before join; otherwise the thread's loop never ends and join never returns.
  done.store(true);
  linker.join();
  EXPECT_EQ(read_all(victim), bytes);
  EXPECT_EQ(fs::file_size(victim), bytes.size());
  EXPECT_EQ(file_mode(victim), mode);
  // A link count of 1 shows that no hard link to the victim was left behind at the target's name.
  EXPECT_EQ(fs::hard_link_count(victim), 1u);
  EXPECT_GT(links.load(), 0u) << written << " of " << count << " exports written";
}

// Builds five names that point at something other than a plain file: a symlink, a second hard name
// of notes.txt, a fifo, and a folder typed with and without a trailing slash. Each export must
// fail with the refusal for its kind. Afterwards every one of those names must still be what it
// was.
void expect_targets_refused(const fs::path& dir, const std::function<RunResult(const std::string& typed)>& export_to,
                            const std::function<std::string(TargetRefusal, const std::string& typed)>& refusal) {
  const std::string kept = "someone else's notes\n";
  std::ofstream(dir / "led-to.txt") << kept;
  std::ofstream(dir / "notes.txt") << kept;
  fs::create_symlink(dir / "led-to.txt", dir / "link.jsonl");
  fs::create_hard_link(dir / "notes.txt", dir / "hard.jsonl");
  ASSERT_EQ(::mkfifo((dir / "fifo.jsonl").c_str(), 0600), 0);
  fs::create_directory(dir / "out");
  struct RefusedTarget {
    std::string typed;
    TargetRefusal kind;
  };
  const std::vector<RefusedTarget> targets = {
      {"link.jsonl", TargetRefusal::kLink}, {"hard.jsonl", TargetRefusal::kSecondName},
      {"fifo.jsonl", TargetRefusal::kFifo}, {"out", TargetRefusal::kFolder},
      {"out/", TargetRefusal::kFolder},
  };
  for (const RefusedTarget& t : targets) {
    SCOPED_TRACE(t.typed);
    const RunResult r = export_to(t.typed);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refusal(t.kind, t.typed));
  }
  EXPECT_EQ(read_all(dir / "led-to.txt"), kept);
  EXPECT_TRUE(fs::is_symlink(dir / "link.jsonl"));
  EXPECT_EQ(read_all(dir / "notes.txt"), kept);
  // A count of 2 means hard.jsonl was neither replaced nor removed.
  EXPECT_EQ(fs::hard_link_count(dir / "notes.txt"), 2u);
  EXPECT_TRUE(fs::is_fifo(dir / "fifo.jsonl"));
  EXPECT_TRUE(fs::is_empty(dir / "out"));
}

// The order of steps matters. open_at runs while out is a real folder. out is then renamed to
// moved, and a new out takes its place, either a link to elsewhere or a fresh empty folder. Only
// then does write run. The file must land in moved, the folder that was opened, and both the new
// out and elsewhere must stay empty.
void expect_export_lands_in_the_opened_folder(const fs::path& root,
                                              const std::function<void(const fs::path& target)>& open_at,
                                              const std::function<void()>& write) {
  const std::vector<std::pair<const char*, bool>> ways = {{"a link to another folder", true}, {"a new folder", false}};
  for (const auto& [what, linked] : ways) {
    SCOPED_TRACE(what);
    // Each way gets its own base folder, so the second way never sees the first way's files.
    const fs::path base = root / (linked ? "linked" : "remade");
    const fs::path out = base / "out";
    fs::create_directories(out);
    fs::create_directories(base / "elsewhere");
    open_at(out / "runs.jsonl");
    fs::rename(out, base / "moved");
    if (linked) {
      fs::create_directory_symlink(base / "elsewhere", out);
    } else {
      fs::create_directory(out);
    }
    write();
    EXPECT_TRUE(fs::is_regular_file(base / "moved" / "runs.jsonl"));
    EXPECT_TRUE(fs::is_empty(base / "elsewhere"));
    EXPECT_TRUE(fs::is_empty(linked ? base / "elsewhere" : out));
  }
}

namespace {

// The time of the last change to a folder's entries, to the nanosecond.
struct timespec entries_changed(const fs::path& dir) {
  // A folder's st_mtim changes whenever an entry is added to it or removed from it, including a
  // temporary file that was made and deleted.
  struct stat st {};
  EXPECT_EQ(::stat(dir.c_str(), &st), 0) << dir;
  return st.st_mtim;
}

// Sets a folder's modification time well in the past, so that any entry
// made or removed there since shows however fast it came.
void set_entries_changed_long_ago(const fs::path& dir) {
  // utimensat sets both times to exactly this fixed second and zero nanoseconds. Any later change
  // to the folder's entries replaces the value with the current time, so a check for this exact
  // value reveals even a brief change.
  const struct timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), long_ago, 0), 0) << dir;
}

}  // namespace

// Sets up a workspace folder other/.quillhart whose checkpoints is a link to shared/cp, a data
// home holding config.toml, and fresh, which has no workspace folder. Each target, through
// open_at, must return exactly its refusal. Afterwards each folder's modification time, each
// file's bytes, and the absence of fresh/.quillhart must all hold.
void expect_kept_targets_refused_on_opening(
    const fs::path& root, const fs::path& data_home, const std::function<std::string(const fs::path&)>& open_at,
    const std::function<std::string(const fs::path&, const std::string&)>& refusal) {
  fs::create_directories(root / "other" / ".quillhart");
  fs::create_directories(root / "shared" / "cp");
  fs::create_directories(data_home);
  fs::create_directories(root / "fresh");
  std::ofstream(root / "other" / ".quillhart" / "policy.toml") << "mode = \"suggest\"\n";
  std::ofstream(root / "shared" / "cp" / "first.md") << "kept checkpoint\n";
  std::ofstream(data_home / "config.toml") << "[defaults]\n";
  // The relative link target resolves from other/.quillhart, so "../../shared/cp" reaches
  // root/shared/cp.
  fs::create_directory_symlink("../../shared/cp", root / "other" / ".quillhart" / "checkpoints");
  const std::string in_workspace = "one of quillhart's own files in a workspace's .quillhart folder";
  const std::vector<std::pair<fs::path, std::string>> targets = {
      {root / "other" / ".quillhart" / "policy.toml", in_workspace},
      {root / "other" / ".quillhart" / "checkpoints" / "first.md", in_workspace},
      {data_home / "config.toml", "one of quillhart's own files in its data home " + data_home.string()},
      {root / "other" / ".quillhart", "a workspace's .quillhart folder"},
      {root / "fresh" / ".quillhart", "a workspace's .quillhart folder"},
  };
  const std::vector<fs::path> folders = {root / "other", root / "other" / ".quillhart", root / "shared" / "cp",
                                         data_home, root / "fresh"};
  // Modification times are set after all setup, so only changes made by open_at can move them.
  for (const fs::path& dir : folders) set_entries_changed_long_ago(dir);
  for (const auto& [target, what] : targets) {
    SCOPED_TRACE(target);
    EXPECT_EQ(open_at(target), refusal(target, what));
  }
  for (const fs::path& dir : folders) {
    SCOPED_TRACE(dir);
    const struct timespec changed = entries_changed(dir);
    EXPECT_EQ(changed.tv_sec, 1000000000);
    EXPECT_EQ(changed.tv_nsec, 0);
  }
  EXPECT_EQ(read_all(root / "other" / ".quillhart" / "policy.toml"), "mode = \"suggest\"\n");
  EXPECT_EQ(read_all(root / "shared" / "cp" / "first.md"), "kept checkpoint\n");
  // symlink_status, so even a dangling link at that name would count as created.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "fresh" / ".quillhart")));
}

// NamesSwapping keeps exchanging out with swap, which is a link to elsewhere, while open_at runs
// repeatedly. An empty string means the opening succeeded. Any other text must be exactly the
// refusal. The check needs 10 refusals before the swapper's limit runs out.
void expect_swapped_folder_refused(const fs::path& root, const std::function<std::string(const fs::path&)>& open_at,
                                   const std::function<std::string(const fs::path&)>& refusal) {
  fs::create_directories(root / "out");
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink("elsewhere", root / "swap");
  const fs::path target = root / "out" / "runs.jsonl";
  int refused = 0;
  int opened = 0;
  uint64_t swaps = 0;
  {
    // Scoped so that the swapping stops, when the object is destroyed, before the counts are
    // checked. The swap count is read while the object still exists.
    const NamesSwapping swapping(root, "out", "swap");
    // As many openings as it takes to meet the change, however long a busy
    // machine makes that.
    while (refused < 10 && swapping.within_limit()) {
      const std::string error = open_at(target);
      if (error.empty()) {
        ++opened;
        continue;
      }
      ASSERT_EQ(error, refusal(target));
      ++refused;
    }
    swaps = swapping.swaps();
  }
  EXPECT_EQ(refused, 10) << opened << " openings succeeded while " << swaps << " swaps were made";
}

// Each target is opened first. A hard link to a kept file, either a workspace's ledger or the auth
// store, is then made at the target's name, and only then does write run. It must return exactly
// the refusal and leave the kept file's bytes, size and mode unchanged. A late fifo is checked the
// same way. A fresh target must then be written with mode 0600 and leave no ".tmp" names behind.
void expect_late_arrivals_refused(const fs::path& root, const fs::path& data_home,
                                  const std::function<void(const fs::path& target)>& open_at,
                                  const std::function<std::string()>& write,
                                  const std::function<std::string(LateArrival, const fs::path&)>& refusal) {
  const fs::path out = root / "out";
  fs::create_directories(out);
  const fs::path ledger = root / "other" / ".quillhart" / "ledger.jsonl";
  const fs::path auth = data_home / "auth" / "auth.sqlite3";
  fs::create_directories(ledger.parent_path());
  fs::create_directories(auth.parent_path());
  std::ofstream(ledger) << "{\"id\":\"kept\"}\n";
  std::ofstream(auth) << "keys";
  struct LinkedCase {
    LateArrival kind;
    fs::path kept;
  };
  for (const LinkedCase& c :
       {LinkedCase{LateArrival::kLedgerSecondName, ledger}, LinkedCase{LateArrival::kDataHomeSecondName, auth}}) {
    SCOPED_TRACE(c.kept);
    // The target is named after the kept file, for example out/ledger.jsonl.jsonl, so the two
    // cases never share a name.
    const fs::path target = out / (c.kept.filename().string() + ".jsonl");
    open_at(target);
    fs::create_hard_link(c.kept, target);
    // The mode is changed after the link is made. Both names share one inode, so 0640 is the mode
    // the target has too, and any change made by the write would show on the kept file.
    ASSERT_EQ(::chmod(c.kept.c_str(), 0640), 0);
    const std::string before = read_all(c.kept);
    EXPECT_EQ(write(), refusal(c.kind, target));
    EXPECT_EQ(read_all(c.kept), before);
    EXPECT_EQ(fs::file_size(c.kept), before.size());
    EXPECT_EQ(file_mode(c.kept), 0640u);
  }
  // Its name's braces are shown as they are.
  const fs::path fifo = out / "late {0}.jsonl";
  open_at(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0640), 0);
  // A non-blocking reader holds the fifo open, so an open of it for writing would neither block
  // nor fail for lack of a reader.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(write(), refusal(LateArrival::kFifo, fifo));
  ::close(reader);
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(file_mode(fifo), 0640u);

  // An ordinary new name, for contrast: write returns an empty string when it succeeds.
  open_at(out / "fresh.jsonl");
  EXPECT_EQ(write(), "");
  EXPECT_EQ(file_mode(out / "fresh.jsonl"), 0600u);
  for (const auto& entry : fs::directory_iterator(out)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

// Two files must stay as they are: one owned by OtherUser::kUid with mode 0444, and one owned by
// uid 0 with mode 0644. Each export must fail with the refusal and leave the file's owner, mode
// and bytes unchanged. A third file, given to the other user with mode 0644, must be exported
// over, replacing its content and ending with mode 0600.
void expect_unwritable_targets_refused(const fs::path& dir,
                                       const std::function<RunResult(const std::string& typed)>& export_to,
                                       const std::function<std::string(const std::string& typed)>& refusal) {
  struct UnwritableTarget {
    std::string name;
    uid_t owner;
    unsigned mode;
  };
  const std::vector<UnwritableTarget> targets = {
      {"mine.jsonl", OtherUser::kUid, 0444},
      {"theirs.jsonl", 0, 0644},
  };
  const std::string kept = "not to be overwritten\n";
  for (const UnwritableTarget& t : targets) {
    SCOPED_TRACE(t.name);
    const fs::path file = dir / t.name;
    std::ofstream(file) << kept;
    // The same number is used for both user and group.
    ASSERT_EQ(::chown(file.c_str(), t.owner, t.owner), 0);
    ASSERT_EQ(::chmod(file.c_str(), t.mode), 0);
    const RunResult r = export_to(t.name);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refusal(t.name));
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, t.owner);
    // The mask 07777 drops the file-type bits and keeps the permission, setuid, setgid and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, t.mode);
    EXPECT_EQ(read_all(file), kept);
  }
  const fs::path writable = dir / "writable.jsonl";
  std::ofstream(writable) << kept;
  OtherUser::give(writable);
  ASSERT_EQ(::chmod(writable.c_str(), 0644), 0);
  const RunResult r = export_to("writable.jsonl");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(read_all(writable), kept);
  EXPECT_EQ(file_mode(writable), 0600u);
}

namespace {

// The files of a linked workspace's kept folder, by their path there.
const std::map<std::string, std::string>& linked_workspace_files() {
  // Built once and shared by every LinkedWorkspace. The keys are paths below store3, and
  // "checkpoints/first.md" needs its parent folder made first.
  static const std::map<std::string, std::string> files = {
      {"policy.toml", "mode = \"suggest\"\norder = [\"claude\", \"codex\"]\nskip_busy = true\n"},
      {"config.toml", "# the workspace's own settings\n"},
      {"ledger.jsonl", "{\"id\":\"kept\"}\n"},
      {"ledger.lock", ""},
      {"steering.json", "kept steering\n"},
      {"checkpoints/first.md", "kept checkpoint\n"},
      {"ledger-export-1.jsonl", "an older export\n"},
  };
  return files;
}

// Every entry below `dir`, links not followed, in order.
std::vector<std::string> tree_below(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// The kept files live in store3, and w3/.quillhart is a relative link to it. The links folder adds
// several routes into that workspace folder, so each target name reaches kept files only through
// links.
LinkedWorkspace::LinkedWorkspace(const fs::path& root) : root_(root), files_(linked_workspace_files()) {
  for (const auto& [name, bytes] : files_) {
    fs::create_directories((root_ / "store3" / name).parent_path());
    std::ofstream(root_ / "store3" / name) << bytes;
  }
  fs::create_directories(root_ / "w3");
  fs::create_directory_symlink("../store3", root_ / "w3" / ".quillhart");
  fs::create_directories(root_ / "links");
  // A link whose target names the workspace's folder, a link to that link,
  // a link to the workspace, and a link at a target's name.
  fs::create_directory_symlink("../w3/.quillhart", root_ / "links" / "via");
  fs::create_directory_symlink("via", root_ / "links" / "deep");
  fs::create_directory_symlink("../w3", root_ / "links" / "w3link");
  fs::create_symlink("../w3/.quillhart/policy.toml", root_ / "links" / "to-policy.jsonl");
}

// Paths are made relative to from with lexically_relative, so they read as a user standing in from
// would type them. Example: with root /r and from /r/work, up is ".." and the first target is
// "../w3/.quillhart/policy.toml". memory.md does not exist yet, and ledger.lock is given as an
// absolute path.
std::vector<LinkedWorkspace::Target> LinkedWorkspace::targets(const fs::path& from) const {
  const fs::path up = root_.lexically_relative(from);
  const std::string in_workspace = "one of quillhart's own files in a workspace's .quillhart folder";
  return {
      {(up / "w3/.quillhart/policy.toml").string(), in_workspace},
      {(up / "w3/.quillhart/config.toml").string(), in_workspace},
      {(up / "w3/.quillhart/ledger.jsonl").string(), "a workspace's live ledger"},
      {(up / "w3/.quillhart/memory.md").string(), in_workspace},
      {(up / "w3/.quillhart/checkpoints/first.md").string(), in_workspace},
      {(up / "w3/.quillhart/checkpoints/../steering.json").string(), in_workspace},
      {(up / "links/via/config.toml").string(), in_workspace},
      {(up / "links/deep/policy.toml").string(), in_workspace},
      {(up / "links/w3link/.quillhart/steering.json").string(), in_workspace},
      {(root_ / "w3/.quillhart/ledger.lock").string(), "a workspace's ledger lock"},
      {(up / "links/to-policy.jsonl").string(), in_workspace},
  };
}

// Every target must fail with exit 1, no output, and the refusal built from the typed text and its
// expected description.
void LinkedWorkspace::expect_targets_refused(
    const fs::path& from, const std::function<RunResult(const std::string& typed)>& export_to,
    const std::function<std::string(const std::string& typed, const std::string& kept)>& refusal) const {
  for (const Target& t : targets(from)) {
    SCOPED_TRACE(t.typed);
    const RunResult r = export_to(t.typed);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refusal(t.typed, t.kept));
  }
}

// The path of the older export in the kept folder, typed relative to from like the targets.
std::string LinkedWorkspace::archive(const fs::path& from) const {
  return (root_.lexically_relative(from) / "w3/.quillhart/ledger-export-1.jsonl").string();
}

// Every file name plus the "checkpoints" folder must still be there and nothing else. When
// archive_may_change is set, ledger-export-1.jsonl must still exist, but its bytes are not
// compared.
void LinkedWorkspace::expect_unchanged(bool archive_may_change) const {
  const fs::path kept = root_ / "store3";
  std::vector<std::string> expected_tree = {"checkpoints"};
  for (const auto& [name, bytes] : files_) {
    expected_tree.push_back(name);
    if (archive_may_change && name == "ledger-export-1.jsonl") continue;
    EXPECT_EQ(read_all(kept / name), bytes) << name;
  }
  std::sort(expected_tree.begin(), expected_tree.end());
  EXPECT_EQ(tree_below(kept), expected_tree);
}

// Maps each kind to the description that goes into the expected refusal. Only the data-home
// description includes the path.
std::string KeptBehindLinks::described(Kind kind, const fs::path& data_home) {
  return kind == Kind::kWorkspaceFile     ? "one of quillhart's own files in a workspace's .quillhart folder"
         : kind == Kind::kWorkspaceFolder ? "a workspace's .quillhart folder"
                                          : "one of quillhart's own files in its data home " + data_home.string();
}

// Builds a workspace folder under victim whose checkpoints is a link to shared/cp. The data home's
// tasks, maintenance-evidence and logs folders move onto disk2 and are linked back in their place.
// The links folder holds user-style shortcuts deep into those trees. Every file written is
// recorded in files_, and every folder whose entries must not change is recorded in folders_, with
// its modification time set last.
KeptBehindLinks::KeptBehindLinks(const fs::path& root, const fs::path& data_home) : root_(root), data_home_(data_home) {
  const fs::path victim = root_ / "victim" / ".quillhart";
  const fs::path disk = root_ / "disk2";
  fs::create_directories(victim / "nested" / ".quillhart");
  fs::create_directories(root_ / "shared" / "cp" / "a" / "b");
  fs::create_directories(root_ / "fresh");
  fs::create_directories(root_ / "links");
  fs::create_directories(data_home_);
  fs::create_directories(disk);
  // The data home's big folders on another disk; what the data home holds
  // there already goes with them.
  for (const auto& [name, moved] :
       {std::pair{"tasks", "qh-tasks"}, std::pair{"maintenance-evidence", "evidence"}, std::pair{"logs", "logs"}}) {
    // A folder that already exists is moved along with its contents, so the links take the data
    // home's real names.
    if (fs::exists(data_home_ / name)) {
      fs::rename(data_home_ / name, disk / moved);
    } else {
      fs::create_directories(disk / moved);
    }
    fs::create_directory_symlink(disk / moved, data_home_ / name);
  }
  // A task store that already exists keeps its bytes, and those same bytes are written back and
  // expected later.
  const fs::path store = disk / "qh-tasks" / "tasks.sqlite3";
  files_ = {
      {victim / "policy.toml", "mode = \"suggest\"\n"},
      {root_ / "shared" / "cp" / "first.md", "kept checkpoint\n"},
      {data_home_ / "config.toml", "[defaults]\n"},
      {disk / "evidence" / "job" / "evidence.json", "{}\n"},
      {store, fs::exists(store) ? read_all(store) : std::string("a task store\n")},
      {disk / "logs" / "quillhart.log", "a log line\n"},
  };
  for (const auto& [path, bytes] : files_) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  fs::create_directories(disk / "logs" / "a" / "b");
  fs::create_directories(disk / "qh-tasks" / "automation-worktrees");
  // The link is relative to victim/.quillhart, so "../../shared/cp" reaches root/shared/cp.
  fs::create_directory_symlink("../../shared/cp", victim / "checkpoints");
  fs::create_symlink("../victim/.quillhart/checkpoints/first.md", root_ / "links" / "to-checkpoint.md");
  // The user's shortcuts deep into those folders.
  fs::create_directory_symlink("../victim/.quillhart/checkpoints/a/b", root_ / "links" / "cps");
  fs::create_directory_symlink(data_home_ / "logs" / "a" / "b", root_ / "links" / "logs");
  fs::create_directory_symlink(data_home_ / "tasks" / "automation-worktrees", root_ / "links" / "wt");
  // Every folder whose modification time must stay fixed. Their times are set after all the names
  // above are made.
  folders_ = {root_ / "victim",
              victim,
              victim / "nested",
              root_ / "shared" / "cp",
              root_ / "shared" / "cp" / "a",
              data_home_,
              disk / "qh-tasks",
              disk / "evidence" / "job",
              disk / "logs",
              disk / "logs" / "a",
              root_ / "fresh"};
  for (const fs::path& dir : folders_) set_entries_changed_long_ago(dir);
}

// Most targets are relative to from. Some are absolute, and tasks.sqlite3-wal is typed relative to
// the data home through from. Names that do not exist, such as checkpoints/new.md, must be refused
// the same as existing ones.
std::vector<KeptBehindLinks::Target> KeptBehindLinks::targets(const fs::path& from) const {
  const fs::path up = root_.lexically_relative(from);
  return {
      {(up / "victim/.quillhart/policy.toml").string(), Kind::kWorkspaceFile},
      {(up / "victim/.quillhart/checkpoints/first.md").string(), Kind::kWorkspaceFile},
      {(up / "victim/.quillhart/checkpoints/new.md").string(), Kind::kWorkspaceFile},
      {(up / "victim/.quillhart/checkpoints/../policy.toml").string(), Kind::kWorkspaceFile},
      {(root_ / "victim/.quillhart/checkpoints/first.md").string(), Kind::kWorkspaceFile},
      {(up / "links/to-checkpoint.md").string(), Kind::kWorkspaceFile},
      {(data_home_ / "config.toml").string(), Kind::kDataHomeFile},
      {(data_home_ / "tasks/tasks.sqlite3").string(), Kind::kTaskStoreFile},
      {(data_home_.lexically_relative(from) / "tasks/tasks.sqlite3-wal").string(), Kind::kTaskStoreFile},
      {(data_home_ / "tasks/notes.txt").string(), Kind::kDataHomeFile},
      {(data_home_ / "tasks/../notes.txt").string(), Kind::kDataHomeFile},
      {(data_home_ / "maintenance-evidence/job/evidence.json").string(), Kind::kDataHomeFile},
      {(data_home_ / "maintenance-evidence/job/other.json").string(), Kind::kDataHomeFile},
      {(up / "victim/.quillhart").string(), Kind::kWorkspaceFolder},
      {(up / "fresh/.quillhart").string(), Kind::kWorkspaceFolder},
      // A shortcut deep below a kept folder counts as one step of the path
      // as typed, however deep it leads: ".." after it is still inside.
      {(up / "links/cps/../../first.md").string(), Kind::kWorkspaceFile},
      {(up / "links/cps/../new.md").string(), Kind::kWorkspaceFile},
      {(up / "links/logs/../../quillhart.log").string(), Kind::kDataHomeFile},
      {(up / "links/logs/../new.log").string(), Kind::kDataHomeFile},
      {(up / "links/wt/../tasks.sqlite3").string(), Kind::kTaskStoreFile},
      {(up / "links/wt/../notes.txt").string(), Kind::kDataHomeFile},
      // A workspace's folder inside another's: climbing out of the inner
      // one is still inside the outer one.
      {(up / "victim/.quillhart/nested/.quillhart/../../checkpoints/new.md").string(), Kind::kWorkspaceFile},
  };
}

// Pairs of a working folder inside a kept tree and a name typed from there. The checks run with
// that folder as the working directory.
std::vector<KeptBehindLinks::InsideTarget> KeptBehindLinks::targets_from_inside() const {
  const fs::path victim = root_ / "victim" / ".quillhart";
  return {
      {victim, "checkpoints/first.md", Kind::kWorkspaceFile},
      {victim, "checkpoints/new.md", Kind::kWorkspaceFile},
      {victim, "checkpoints/a/b/new.md", Kind::kWorkspaceFile},
      {victim, "checkpoints/../new.md", Kind::kWorkspaceFile},
      {data_home_, "tasks/tasks.sqlite3", Kind::kTaskStoreFile},
      {data_home_, "tasks/notes.txt", Kind::kDataHomeFile},
      {data_home_, "tasks/../notes.txt", Kind::kDataHomeFile},
      {data_home_, "maintenance-evidence/job/evidence.json", Kind::kDataHomeFile},
      {data_home_, "logs/quillhart.log", Kind::kDataHomeFile},
      {data_home_, "logs/a/new.log", Kind::kDataHomeFile},
  };
}

// Each target runs twice: once with no $PWD, and once with $PWD naming root/fresh, a different
// folder. Both runs must give the same refusal. Names that do not exist are collected first.
// Asserting the list is non-empty makes the final check, that none of them appeared, test
// something.
void KeptBehindLinks::expect_targets_refused_from_inside(
    const std::function<RunResult(const fs::path& cwd, const std::optional<std::string>& pwd,
                                  const std::string& typed)>& export_at,
    const std::function<std::string(const std::string& typed, Kind kind)>& refusal) const {
  const std::vector<InsideTarget> targets = targets_from_inside();
  std::vector<fs::path> missing;
  for (const InsideTarget& t : targets) {
    if (!fs::exists(fs::symlink_status(t.cwd / t.typed))) missing.push_back(t.cwd / t.typed);
  }
  ASSERT_FALSE(missing.empty());
  for (const InsideTarget& t : targets) {
    for (const std::optional<std::string>& pwd :
         {std::optional<std::string>(), std::optional((root_ / "fresh").string())}) {
      SCOPED_TRACE(t.cwd.string() + ": " + t.typed + (pwd ? " with $PWD " + *pwd : " with no $PWD"));
      const RunResult r = export_at(t.cwd, pwd, t.typed);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, refusal(t.typed, t.kind));
    }
  }
  for (const auto& [path, bytes] : files_) EXPECT_EQ(read_all(path), bytes) << path;
  for (const fs::path& there : missing) EXPECT_FALSE(fs::exists(fs::symlink_status(there))) << there;
}

// Besides each refusal, every kept file's bytes, every kept folder's modification time, and the
// absence of fresh/.quillhart must hold after all targets have run.
void KeptBehindLinks::expect_targets_refused(
    const fs::path& from, const std::function<RunResult(const std::string& typed)>& export_to,
    const std::function<std::string(const std::string& typed, Kind kind)>& refusal) const {
  for (const Target& t : targets(from)) {
    SCOPED_TRACE(t.typed);
    const RunResult r = export_to(t.typed);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refusal(t.typed, t.kind));
  }
  for (const auto& [path, bytes] : files_) EXPECT_EQ(read_all(path), bytes) << path;
  // No temporary file came and went in a kept folder.
  for (const fs::path& dir : folders_) {
    SCOPED_TRACE(dir);
    const struct timespec changed = entries_changed(dir);
    EXPECT_EQ(changed.tv_sec, 1000000000);
    EXPECT_EQ(changed.tv_nsec, 0);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "fresh" / ".quillhart")));
}

// ws4/.quillhart is a link to store4, and each export runs from that linked folder with $PWD
// naming the same path. Each typed name, existing or new, must fail with its refusal. store4 must
// then hold exactly its three entries with their bytes unchanged. Entries named .quillhart are
// left out of the listing and not entered.
void expect_linked_working_directory_judged(
    const fs::path& root,
    const std::function<RunResult(const fs::path&, const std::string&, const std::string&)>& export_at,
    const std::function<std::string(const std::string& typed)>& refusal) {
  const fs::path store = root / "store4";
  const std::map<std::string, std::string> files = {
      {"policy.toml", "mode = \"suggest\"\n"},
      {"sub/notes.md", "kept notes\n"},
  };
  for (const auto& [name, bytes] : files) {
    fs::create_directories((store / name).parent_path());
    std::ofstream(store / name) << bytes;
  }
  fs::create_directories(root / "ws4");
  fs::create_directory_symlink("../store4", root / "ws4" / ".quillhart");
  const fs::path entered = root / "ws4" / ".quillhart";
  for (const std::string typed : {"policy.toml", "./policy.toml", "sub/notes.md", "sub/new.md"}) {
    SCOPED_TRACE(typed);
    const RunResult r = export_at(entered, entered.string(), typed);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refusal(typed));
  }
  for (const auto& [name, bytes] : files) EXPECT_EQ(read_all(store / name), bytes) << name;
  std::vector<std::string> tree;
  for (auto it = fs::recursive_directory_iterator(store); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".quillhart") {
      it.disable_recursion_pending();
      continue;
    }
    tree.push_back(fs::relative(it->path(), store).string());
  }
  std::sort(tree.begin(), tree.end());
  EXPECT_EQ(tree, (std::vector<std::string>{"policy.toml", "sub", "sub/notes.md"}));
}

namespace {

// A file marked immutable or append-only for as long as the object lives;
// the mark is taken away however the test ends.
class MarkedFile {
 public:
  // flag is a single inode flag bit, FS_IMMUTABLE_FL or FS_APPEND_FL, as the caller passes it.
  MarkedFile(fs::path path, int flag) : path_(std::move(path)), flag_(flag) {}
  // The mark is removed only when mark() set it, so a file this object never marked keeps its
  // flags.
  ~MarkedFile() {
    if (marked_) change(false);
  }
  MarkedFile(const MarkedFile&) = delete;
  MarkedFile& operator=(const MarkedFile&) = delete;

  // Sets the mark; the system's error when it cannot (0: set).
  int mark() {
    // errno here is the ioctl's or open's error, which with_flags restores after its close.
    if (!change(true)) return errno;
    marked_ = true;
    return 0;
  }
  bool marked() const {
    int flags = 0;
    // Reads the flags afresh from the file, so it reports the file's state now, not the state
    // recorded in marked_.
    return with_flags([&](int fd) { return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0; }) && (flags & flag_) != 0;
  }

 private:
  // A read-modify-write of the flags, so the file's other flags keep their values.
  bool change(bool on) const {
    return with_flags([&](int fd) {
      int flags = 0;
      if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
      flags = on ? (flags | flag_) : (flags & ~flag_);
      return ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    });
  }
  // Runs `use` on the file opened for its flags; errno is its error.
  bool with_flags(const std::function<bool(int fd)>& use) const {
    // The FS_IOC flag ioctls work on an open descriptor, so the file is opened read-only just to
    // reach them.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool done = use(fd);
    // errno is saved first, because close may overwrite it before the caller reads it.
    const int err = errno;
    ::close(fd);
    errno = err;
    return done;
  }

  fs::path path_;
  int flag_;
  bool marked_ = false;
};

}  // namespace

// The immutable file is always checked, and the append-only one only when append_only is set. When
// a mark cannot be set, the test is skipped. Each export must fail with its refusal, leave the
// content unchanged and the mark still set, and leave no ".tmp" names in dir.
void expect_locked_files_refused(const fs::path& dir, bool append_only,
                                 const std::function<RunResult(const std::string& typed)>& export_to,
                                 const std::function<std::string(LockedFile kind, const std::string& typed)>& refusal) {
  struct LockedCase {
    std::string name;
    int flag;
    LockedFile kind;
  };
  std::vector<LockedCase> cases = {{"immutable.jsonl", FS_IMMUTABLE_FL, LockedFile::kImmutable}};
  if (append_only) cases.push_back({"append-only.jsonl", FS_APPEND_FL, LockedFile::kAppendOnly});
  const std::string kept = "not to be replaced\n";
  // Held by unique_ptr because MarkedFile cannot be copied, so growing the vector never moves a
  // mark. All marks live until the function returns, after every check has run.
  std::vector<std::unique_ptr<MarkedFile>> marks;
  for (const LockedCase& c : cases) {
    std::ofstream(dir / c.name) << kept;
    marks.push_back(std::make_unique<MarkedFile>(dir / c.name, c.flag));
    // GTEST_SKIP returns from this function. The destructors of the marks already set still remove
    // them.
    if (const int err = marks.back()->mark()) {
      GTEST_SKIP() << "cannot mark " << c.name << " here: " << std::error_code(err, std::generic_category()).message();
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const RunResult r = export_to(cases[i].name);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refusal(cases[i].kind, cases[i].name));
    EXPECT_EQ(read_all(dir / cases[i].name), kept);
    EXPECT_TRUE(marks[i]->marked());
  }
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

}  // namespace qh::test
