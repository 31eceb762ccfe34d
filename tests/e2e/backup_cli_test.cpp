// `quillhart backup create|verify|restore` through the real binary, on data
// homes with real stores: what an archive holds, that GNU tar and Python's
// tarfile read it, that foreign archives are refused, how a restore treats
// its target, what backups and restores of one data home at once meet, and
// what a signal leaves of a backup or a restore.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/staging_folder.h"
#include "core/clock.h"
#include "core/hash.h"
#include "core/random.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "core/unix_socket.h"
#include "platform/platform.h"
#include "process_group/child_command.h"
#include "support/build_paths.h"
#include "support/dir_watch.h"
#include "support/held_call.h"
#include "support/job_store_rows.h"
#include "support/logged_child.h"
#include "support/other_user.h"
#include "support/pty_sessions.h"
#include "support/run_binary.h"
#include "support/scoped_env.h"
#include "support/signal_defaults.h"
#include "support/sqlite_files.h"
#include "support/thread_exit_hold.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

// Every entry below `dir` (links as "-> target", directories with their
// mode) with its bytes; links are never followed.
void collect_tree(const fs::path& dir, const fs::path& rel, std::map<std::string, std::string>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(dir / rel, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path r = rel / it->path().filename();
    const fs::file_status st = it->symlink_status();
    if (fs::is_symlink(st)) {
      out[r.string()] = "-> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      out[r.string() + "/"] = std::to_string(file_mode(it->path()));
      collect_tree(dir, r, out);
    } else {
      out[r.string()] = read_all(it->path());
    }
  }
}

std::map<std::string, std::string> tree_contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  collect_tree(dir, "", out);
  return out;
}

// The names in `dir` that a backup or restore makes for itself.
std::vector<std::string> staging_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".backup-") || name.starts_with(".restore-")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

JobRow job_row(uint64_t issue, std::string state, int64_t updated_at_ms, std::optional<int64_t> lease_until = {}) {
  JobRow row;
  row.issue = issue;
  row.state = std::move(state);
  row.updated_at_ms = updated_at_ms;
  if (lease_until) {
    row.lease_owner = "runner-" + std::to_string(issue);
    row.lease_expires_at_ms = lease_until;
  }
  return row;
}

// Another program (tar, python3) on the arguments.
RunResult run_tool(const std::string& program, std::vector<std::string> args) {
  RunOptions o;
  o.program = program;
  o.args = std::move(args);
  return run_process(o);
}

class BackupE2E : public ::testing::Test {
 protected:
  fs::path home() const { return sb_.data_home(); }
  fs::path out_dir() const { return sb_.work() / "out"; }

  // The other backup of the same second makes its archive at the name that
  // a held backup is about to make.
  void take_archive_name(const fs::path& archive) {
    ASSERT_EQ(archive.parent_path(), out_dir());
    sb_.dir().write(archive.lexically_relative(sb_.dir().path()).string(), "the other backup's archive");
  }

  // A data home with all three stores, the settings, two enrollments and
  // some evidence, and things a backup never takes.
  void fill_home() {
    job_id_ = add_job_row(home(), job_row(7, "completed", 1000));
    sqlite_file(home() / "auth/auth.sqlite3",
                "CREATE TABLE auth_meta(schema_version INTEGER); INSERT INTO auth_meta VALUES (1), (3);"
                "CREATE TABLE Bad1meta(schema_version INTEGER); INSERT INTO Bad1meta VALUES (9);"
                "CREATE TABLE empty_meta(schema_version INTEGER);"
                "CREATE TABLE keys(id TEXT); INSERT INTO keys VALUES ('k1'); PRAGMA user_version=4;");
    sqlite_file(home() / "tasks/tasks.sqlite3",
                "PRAGMA journal_mode=WAL; CREATE TABLE tasks(id TEXT); INSERT INTO tasks VALUES ('t1');"
                "PRAGMA user_version=7;");
    sb_.dir().write("qh-home/config.toml", "[retention]\nkeep = 3\n");
    sb_.dir().write("qh-home/maintenance/acme--api/policy.json", "{\"policy\":1}");
    sb_.dir().write("qh-home/maintenance/acme--api/intake.json", "{\"intake\":1}");
    sb_.dir().write("qh-home/maintenance/acme--api/notes.txt", "never archived");
    sb_.dir().write("qh-home/maintenance-evidence/" + job_id_ + "/bundle.json", "{\"evidence\":true}");
    sb_.dir().write("qh-home/maintenance-evidence/" + job_id_ + "/logs/run.log", std::string(1000, 'l'));
    sb_.dir().write("qh-home/logs/quillhart.log", "never archived");
    sb_.dir().write("qh-home/tasks/chat-worktrees/x/file", "never archived");
    sb_.dir().write("outside/policy.json", "linked");
    fs::create_directories(home() / "maintenance/linked--repo");
    fs::create_symlink(sb_.dir() / "outside/policy.json", home() / "maintenance/linked--repo/policy.json");
    fs::create_directory_symlink(sb_.dir() / "outside", home() / "maintenance/other--repo");
    fs::create_symlink(sb_.dir() / "outside/policy.json", home() / "maintenance-evidence/link");
  }

  // Runs `backup create` into out_dir() and returns the archive's path.
  fs::path create(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"backup", "create", "--out", out_dir().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    last_ = sb_.run(args);
    EXPECT_EQ(last_.exit_code, 0) << last_.err;
    for (const auto& e : fs::directory_iterator(out_dir())) return e.path();
    return {};
  }

  // Starts the program on `args`, held where `held` says.
  std::unique_ptr<LoggedChild> start_held(const HeldCall& held, const std::vector<std::string>& args) const {
    ChildCommand cmd = sb_.command(args);
    const auto inherited = sb_.env.find("ASAN_OPTIONS");
    for (const auto& [name, value] : held.env(inherited != sb_.env.end() ? inherited->second : "")) {
      cmd.env_set(name, value);
    }
    return std::make_unique<LoggedChild>(cmd, "quillhart " + args[0] + " " + args[1]);
  }

  Sandbox sb_;
  std::string job_id_;
  RunResult last_;
};

TEST_F(BackupE2E, AnEmptyDataHomeGivesAManifestAlone) {
  fs::create_directories(home());
  const fs::path archive = create();
  EXPECT_EQ(file_mode(archive), 0600u);
  EXPECT_EQ(file_mode(out_dir()), 0700u);
  EXPECT_EQ(archive.filename().string().rfind("quillhart-backup-", 0), 0u);
  EXPECT_EQ(archive.extension(), ".tar");
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> v;
    for (auto l : TextLines(last_.out)) v.emplace_back(l);
    return v;
  }();
  ASSERT_EQ(lines.size(), 5u) << last_.out;
  EXPECT_EQ(lines[0], "backup " + archive.string() + " (0600)");
  EXPECT_EQ(lines[1].rfind("  files     0 (0 B), Quillhart ", 0), 0u);
  EXPECT_EQ(lines[2], "  digest    " + sha256_hex("[]"));
  EXPECT_EQ(lines[3], "  excluded  provider credentials, tokens, logs, clones and worktrees");
  EXPECT_EQ(lines[4], "  evidence  not included (pass --include-evidence)");

  auto verify = sb_.run({"backup", "verify", archive.string()});
  EXPECT_EQ(verify.exit_code, 0) << verify.err;
  EXPECT_EQ(verify.out, "ok " + archive.string() + "\n" + lines[1] + "\n" + lines[2] + "\n");
  // No staging directory is left behind.
  EXPECT_EQ(tree_contents(home()).size(), 0u);
}

TEST_F(BackupE2E, CreateTakesTheStoresSettingsAndEnrollmentsOnly) {
  fill_home();
  const fs::path archive = create({"--include-evidence", "--json"});
  const auto doc = nlohmann::json::parse(last_.out);
  EXPECT_EQ(doc["archive"], archive.string());
  const auto& m = doc["manifest"];
  std::vector<std::string> paths;
  for (const auto& f : m["files"]) paths.push_back(f["path"]);
  const std::vector<std::string> expected = {
      "auth/auth.sqlite3",
      "config.toml",
      "maintenance-claims/maintenance-claims.sqlite3",
      "maintenance-evidence/" + job_id_ + "/bundle.json",
      "maintenance-evidence/" + job_id_ + "/logs/run.log",
      "maintenance/acme--api/intake.json",
      "maintenance/acme--api/policy.json",
      "tasks/tasks.sqlite3",
  };
  EXPECT_EQ(paths, expected);
  EXPECT_EQ(m["format"], "quillhart-backup-v1");
  EXPECT_EQ(m["include_evidence"], true);
  EXPECT_EQ(m["schema_versions"]["auth/auth.sqlite3"], (nlohmann::json{{"auth_meta", 3}, {"user_version", 4}}));
  EXPECT_EQ(m["schema_versions"]["tasks/tasks.sqlite3"], (nlohmann::json{{"user_version", 7}}));
  EXPECT_TRUE(m["schema_versions"].contains("maintenance-claims/maintenance-claims.sqlite3"));
  EXPECT_NE(m["created_at"].get<std::string>().find("+00:00"), std::string::npos);

  // The text form leaves the evidence line out when evidence was taken.
  fs::remove_all(out_dir());
  create({"--include-evidence"});
  EXPECT_EQ(last_.out.find("  evidence  "), std::string::npos) << last_.out;
}

// The enrollments' and the evidence's folders are read only where they are
// real folders of the data home: links to them elsewhere are passed over
// without a word, and `quillhart up` refuses them, which is how a user
// learns to keep them real.
TEST_F(BackupE2E, LinkedMaintenanceFoldersArePassedOverAndUpRefusesThem) {
  fill_home();
  for (const char* name : {"maintenance", "maintenance-evidence"}) {
    fs::create_directories(sb_.dir() / "other-disk");
    fs::rename(home() / name, sb_.dir() / "other-disk" / name);
    fs::create_directory_symlink(sb_.dir() / "other-disk" / name, home() / name);
  }
  const fs::path archive = create({"--include-evidence", "--json"});
  const auto doc = nlohmann::json::parse(last_.out);
  std::vector<std::string> paths;
  for (const auto& f : doc["manifest"]["files"]) paths.push_back(f["path"]);
  const std::vector<std::string> expected = {"auth/auth.sqlite3", "config.toml",
                                             "maintenance-claims/maintenance-claims.sqlite3", "tasks/tasks.sqlite3"};
  EXPECT_EQ(paths, expected);
  EXPECT_EQ(last_.err, "");

  const RunResult up = sb_.run({"up"});
  EXPECT_EQ(up.exit_code, 1);
  EXPECT_EQ(up.err, "quillhart: " + (home() / "maintenance").string() +
                        " is a symlink; Quillhart state directories must be real directories\n");
}

TEST_F(BackupE2E, IndependentReadersListAndExtractEveryArchive) {
  fill_home();
  const fs::path archive = create({"--include-evidence"});
  auto listing = run_tool("/usr/bin/tar", {"-tvf", archive.string()});
  ASSERT_EQ(listing.exit_code, 0) << listing.err;
  std::vector<std::string> lines;
  for (auto l : TextLines(listing.out)) lines.emplace_back(l);
  ASSERT_EQ(lines.size(), 9u) << listing.out;
  for (const auto& l : lines) EXPECT_EQ(l.rfind("-rw------- 0/0 ", 0), 0u) << l;
  EXPECT_NE(lines.back().find(" manifest.json"), std::string::npos);
  EXPECT_NE(lines.front().find(" maintenance-claims/maintenance-claims.sqlite3"), std::string::npos);

  const fs::path by_tar = sb_.dir() / "by-tar";
  fs::create_directories(by_tar);
  auto extracted = run_tool("/usr/bin/tar", {"-xf", archive.string(), "-C", by_tar.string()});
  ASSERT_EQ(extracted.exit_code, 0) << extracted.err;
  EXPECT_EQ(read_all(by_tar / "config.toml"), read_all(home() / "config.toml"));
  EXPECT_EQ(read_all(by_tar / "maintenance-evidence" / job_id_ / "logs/run.log"), std::string(1000, 'l'));

  const std::string script =
      "import hashlib, json, sys, tarfile\n"
      "t = tarfile.open(sys.argv[1])\n"
      "members = t.getmembers()\n"
      "assert members[-1].name == 'manifest.json'\n"
      "assert len({m.mtime for m in members}) == 1\n"
      "for m in members:\n"
      "    assert m.isreg() and m.mode == 0o600 and m.uid == 0 and m.gid == 0, m.name\n"
      "man = json.loads(t.extractfile('manifest.json').read())\n"
      "for f in man['files']:\n"
      "    data = t.extractfile(f['path']).read()\n"
      "    assert len(data) == f['bytes'] and hashlib.sha256(data).hexdigest() == f['sha256'], f['path']\n"
      "print(len(man['files']))\n";
  sb_.dir().write("check.py", script);
  auto py = run_tool("/usr/bin/python3", {(sb_.dir() / "check.py").string(), archive.string()});
  EXPECT_EQ(py.exit_code, 0) << py.err;
  EXPECT_EQ(py.out, "8\n");
}

TEST_F(BackupE2E, ArchivesOfOtherWritersAreRefused) {
  sb_.dir().write("src/config.toml", "x");
  sb_.dir().write("long/" + std::string(120, 'n'), "long");
  fs::create_symlink("config.toml", sb_.dir() / "src/link");
  struct Case {
    std::string what;
    std::vector<std::string> tar_args;
    std::string error;
  };
  const std::string non_file = "the archive holds a non-file entry; backups contain regular files only";
  const std::vector<Case> cases = {
      {"GNU long name", {"--format=gnu", "-C", "../long", std::string(120, 'n')}, non_file},
      {"pax", {"--format=pax", "-C", "../long", std::string(120, 'n')}, non_file},
      {"directory", {"--format=ustar", "."}, non_file},
      {"symbolic link", {"--format=ustar", "link"}, non_file},
      {"plain ustar without a manifest", {"--format=ustar", "config.toml"},
       "the archive has no manifest.json; it is not a Quillhart backup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path archive = sb_.dir() / "other.tar";
    fs::remove(archive);
    std::vector<std::string> args = {"-C", (sb_.dir() / "src").string(), "-cf", archive.string()};
    args.insert(args.end(), c.tar_args.begin(), c.tar_args.end());
    ASSERT_EQ(run_tool("/usr/bin/tar", args).exit_code, 0);
    auto r = sb_.run({"backup", "verify", archive.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quillhart: " + c.error + "\n");
  }
}

TEST_F(BackupE2E, CreateRefusals) {
  auto missing = sb_.run({"backup", "create"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "quillhart: " + home().string() + " does not exist; there is nothing to back up\n");

  fs::create_directories(home());
  sb_.dir().write("work/file-out", "x");
  auto onto_file = sb_.run({"backup", "create", "--out", (sb_.work() / "file-out").string()});
  EXPECT_EQ(onto_file.exit_code, 1);
  EXPECT_EQ(onto_file.err.rfind("quillhart: could not create " + (sb_.work() / "file-out").string() + "/quillhart-backup-", 0),
            0u)
      << onto_file.err;
  // Nothing is left behind in the data home.
  EXPECT_TRUE(tree_contents(home()).empty());
}

// Two backups into one folder in the same second want one name: the one
// that finds it taken as it makes its archive (not only before it starts)
// says so in the words of that collision, and leaves the other's archive
// and the data home as they were.
TEST_F(BackupE2E, AnArchiveNameTakenWhileTheBackupRunsIsReportedAsTaken) {
  fill_home();
  fs::create_directories(out_dir());
  HeldCall held({.call = "create", .name = "quillhart-backup-"});
  const auto started = start_held(held, {"backup", "create", "--out", out_dir().string()});
  LoggedChild& backup = *started;
  ASSERT_GT(held.wait_held(), 0) << backup.log();
  // The other backup of that second comes first.
  const fs::path archive = held.held_path();
  ASSERT_NO_FATAL_FAILURE(take_archive_name(archive));
  held.release();
  const std::optional<int> status = backup.wait_exit(std::chrono::seconds(120));
  ASSERT_TRUE(status && WIFEXITED(*status)) << backup.log();
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(backup.log(), "quillhart: " + archive.string() + " already exists; wait a second and retry\n");
  EXPECT_EQ(read_all(archive), "the other backup's archive");
  EXPECT_EQ(tree_contents(out_dir()).size(), 1u);
  EXPECT_EQ(staging_names(home()), std::vector<std::string>{});
}

// The name already taken when the backup looks at it, before it starts: the
// same words as when it is taken as the archive is made. The backup is held
// once it has made its output folder; by then the second that names its
// archive is one of those since it was started, and each of them is taken.
TEST_F(BackupE2E, AnArchiveNameTakenBeforeTheBackupStartsIsReportedAsTaken) {
  fill_home();
  const auto home_before = tree_contents(home());
  HeldCall held({.call = "mkdir", .name = out_dir().filename().string(), .after = true});
  const UnixInstant started_at = unix_instant_now();
  const auto started = start_held(held, {"backup", "create", "--out", out_dir().string()});
  LoggedChild& backup = *started;
  ASSERT_GT(held.wait_held(), 0) << backup.log();
  ASSERT_EQ(held.held_path(), out_dir().string());
  std::map<std::string, std::string> others;
  for (int64_t s = started_at.secs; s <= unix_instant_now().secs; ++s) {
    const std::string name = "quillhart-backup-" + utc_compact_stamp(s) + ".tar";
    others[name] = "the other backup's archive of " + utc_compact_stamp(s);
    sb_.dir().write("work/out/" + name, others[name]);
  }
  held.release();
  const std::optional<int> status = backup.wait_exit(std::chrono::seconds(120));
  ASSERT_TRUE(status && WIFEXITED(*status)) << backup.log();
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  const std::string log = backup.log();
  const std::string prefix = "quillhart: " + out_dir().string() + "/";
  const std::string words = " already exists; wait a second and retry\n";
  ASSERT_TRUE(log.starts_with(prefix) && log.ends_with(words)) << log;
  EXPECT_TRUE(others.contains(log.substr(prefix.size(), log.size() - prefix.size() - words.size()))) << log;
  EXPECT_EQ(tree_contents(out_dir()), others);
  EXPECT_EQ(tree_contents(home()), home_before);
}

// A backup that finds the name taken as it makes its archive has made
// nothing there: a signal that ends it right then, as it comes out of the
// failed creation, removes its staging folder and never the other backup's
// archive.
TEST_F(BackupE2E, ASignalToTheBackupThatLostTheNameLeavesTheOthersArchive) {
  default_termination_signals();
  fill_home();
  fs::create_directories(out_dir());
  HeldCall held({.call = "create", .name = "quillhart-backup-"});
  const auto started = start_held(held, {"backup", "create", "--out", out_dir().string()});
  LoggedChild& backup = *started;
  ASSERT_GT(held.wait_held(), 0) << backup.log();
  const fs::path archive = held.held_path();
  ASSERT_NO_FATAL_FAILURE(take_archive_name(archive));
  // The signal waits while the archive is being made, and comes as soon as
  // the attempt has failed.
  backup.signal(SIGTERM);
  held.release();
  const std::optional<int> status = backup.wait_exit(std::chrono::seconds(120));
  ASSERT_TRUE(status && WIFSIGNALED(*status)) << backup.log();
  EXPECT_EQ(WTERMSIG(*status), SIGTERM);
  EXPECT_EQ(read_all(archive), "the other backup's archive");
  EXPECT_EQ(tree_contents(out_dir()).size(), 1u);
  EXPECT_EQ(staging_names(home()), std::vector<std::string>{});
}

// A store that is not a regular file is never read: a backup leaves it out
// without a word, and it stays as it was.
TEST_F(BackupE2E, AStoreThatIsNotARegularFileIsLeftOutWithoutAWord) {
  sqlite_file(home() / "auth/auth.sqlite3", "CREATE TABLE keys(id TEXT); INSERT INTO keys VALUES ('k1');");
  sqlite_file(sb_.dir() / "elsewhere/tasks.sqlite3", "CREATE TABLE tasks(id TEXT); INSERT INTO tasks VALUES ('t1');");
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"a link to a store", [&](const fs::path& p) { fs::create_symlink(sb_.dir() / "elsewhere/tasks.sqlite3", p); }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"a socket",
       [](const fs::path& p) {
         sockaddr_un addr{};
         ASSERT_TRUE(unix_socket_address(p, addr).ok()) << p;
         UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         ASSERT_TRUE(fd.valid());
         ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
       }},
  };
  const fs::path store = home() / "tasks/tasks.sqlite3";
  fs::create_directories(store.parent_path());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    fs::remove_all(store);
    c.make(store);
    const fs::file_type kind = fs::symlink_status(store).type();
    // One folder each: two backups in one second want one name.
    const fs::path out = sb_.work() / ("out-" + std::to_string(i));
    const RunResult r = sb_.run({"backup", "create", "--out", out.string(), "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (r.exit_code != 0) continue;
    const auto doc = nlohmann::json::parse(r.out);
    std::vector<std::string> paths;
    for (const auto& f : doc["manifest"]["files"]) paths.push_back(f["path"]);
    EXPECT_EQ(paths, std::vector<std::string>{"auth/auth.sqlite3"});
    EXPECT_EQ(fs::symlink_status(store).type(), kind);
  }
  EXPECT_EQ(sqlite_scalar(sb_.dir() / "elsewhere/tasks.sqlite3", "SELECT id FROM tasks"), "t1");
}

class RestoreE2E : public BackupE2E {
 protected:
  fs::path into() const { return sb_.dir() / "restored"; }
  RunResult restore(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"backup", "restore", archive_.string(), "--into", into().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return sb_.run(args);
  }
  void SetUp() override {
    fill_home();
    archive_ = create();
  }
  fs::path archive_;
};

TEST_F(RestoreE2E, IntoAFreshDirectory) {
  auto r = restore();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("restored " + archive_.string() + " into " + into().string() + "\n  files     6 (", 0), 0u)
      << r.out;
  const std::string tail = "  jobs      1 (schema versions match the backup)\nnext: QUILLHART_HOME=" +
                           into().string() + " quillhart maint status\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  EXPECT_EQ(file_mode(into()), 0700u);
  EXPECT_EQ(file_mode(into() / "maintenance/acme--api"), 0700u);
  EXPECT_EQ(file_mode(into() / "config.toml"), 0600u);
  EXPECT_EQ(read_all(into() / "config.toml"), read_all(home() / "config.toml"));
  EXPECT_EQ(read_all(into() / "maintenance/acme--api/policy.json"), "{\"policy\":1}");
  EXPECT_EQ(sqlite_scalar(into() / "tasks/tasks.sqlite3", "SELECT id FROM tasks"), "t1");
  EXPECT_EQ(sqlite_scalar(into() / "auth/auth.sqlite3", "SELECT id FROM keys"), "k1");
  // No staging directory stays.
  for (const auto& e : fs::directory_iterator(into())) {
    EXPECT_EQ(e.path().filename().string().rfind(".restore-", 0), std::string::npos) << e.path();
  }
  // A maint status on it works.
  RunOptions status_run;
  status_run.args = {"maint", "status"};
  status_run.env = {{"QUILLHART_HOME", into().string()}};
  auto status = sb_.run(status_run);
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find(job_id_), std::string::npos) << status.out;
}

TEST_F(RestoreE2E, JsonOutput) {
  fs::create_directories(into());  // empty: no --force needed
  auto r = restore({"--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["jobs"], 1);
  EXPECT_EQ(doc["restored_into"], into().string());
  EXPECT_EQ(doc["manifest"]["files"].size(), 6u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"jobs", "manifest", "restored_into"}));
  EXPECT_EQ(r.out.back(), '\n');
}

TEST_F(RestoreE2E, ANonEmptyTargetNeedsForceAndNoLiveLease) {
  sb_.dir().write("restored/unrelated.txt", "mine");
  auto refused = restore();
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "quillhart: " + into().string() +
                             " is not empty; restore into an empty directory, or pass --force to replace the files "
                             "the backup holds\n");

  const int64_t far = 4'000'000'000'000;
  const std::string live = add_job_row(into(), job_row(3, "running", 5, far));
  add_job_row(into(), job_row(4, "running", 5, 10));
  const auto before = tree_contents(into());
  auto leased = restore({"--force"});
  EXPECT_EQ(leased.exit_code, 1);
  EXPECT_EQ(leased.err, "quillhart: 1 job(s) in " + into().string() +
                            " hold a live lease, so a runner is working there; stop it and retry after the lease "
                            "expires\n");
  EXPECT_EQ(tree_contents(into()), before);

  job_store_sql(into(), "UPDATE jobs SET lease_expires_at_ms = 10 WHERE job_id = '" + live + "'");
  sb_.dir().write("restored/tasks/tasks.sqlite3-wal", "stale wal");
  sb_.dir().write("restored/config.toml-wal", "not a store's");
  auto forced = restore({"--force"});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_FALSE(fs::exists(into() / "tasks/tasks.sqlite3-wal"));
  EXPECT_EQ(read_all(into() / "config.toml-wal"), "not a store's");
  EXPECT_EQ(read_all(into() / "unrelated.txt"), "mine");
  EXPECT_NE(forced.out.find("  jobs      1 (schema"), std::string::npos) << forced.out;
}

TEST_F(RestoreE2E, ALinkedTargetIsReplacedAndItsTargetKept) {
  sb_.dir().write("elsewhere/config.toml", "keep me");
  fs::create_directories(into());
  fs::create_symlink(sb_.dir() / "elsewhere/config.toml", into() / "config.toml");
  auto r = restore({"--force"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::is_symlink(into() / "config.toml"));
  EXPECT_EQ(read_all(into() / "config.toml"), read_all(home() / "config.toml"));
  EXPECT_EQ(read_all(sb_.dir() / "elsewhere/config.toml"), "keep me");
}

TEST_F(RestoreE2E, ADamagedArchiveLeavesTheTargetAsItWas) {
  sb_.dir().write("restored/config.toml", "old settings");
  add_job_row(into(), job_row(9, "failed", 5));
  const auto before = tree_contents(into());
  const std::string good = read_all(archive_);
  struct Case {
    std::string what;
    std::string bytes;
    std::string error;
  };
  std::string flipped = good;
  flipped[512 + 100] ^= 1;  // a byte of the job store's snapshot
  const std::vector<Case> cases = {
      {"a data byte changed", flipped,
       "maintenance-claims/maintenance-claims.sqlite3 does not match its recorded SHA-256 (tampered or corrupt)"},
      {"without its end blocks", good.substr(0, good.size() - 1024), "the archive is truncated: unexpected end of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sb_.dir().write("damaged.tar", c.bytes);
    auto r = sb_.run({"backup", "restore", (sb_.dir() / "damaged.tar").string(), "--into", into().string(), "--force"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "quillhart: " + c.error + "\n");
    EXPECT_EQ(tree_contents(into()), before);
  }
}

// Something that is not a job store where the job store belongs might be a
// store in use: a forced restore stops before writing anything.
TEST_F(RestoreE2E, AJobStoreThatCannotBeReadStopsAForcedRestore) {
  const fs::path store = into() / "maintenance-claims/maintenance-claims.sqlite3";
  for (const UnreadableJobStore& c : unreadable_job_stores(store)) {
    SCOPED_TRACE(c.what);
    fs::remove_all(into());
    fs::create_directories(store.parent_path());
    c.make(store);
    const auto before = tree_contents(into());
    auto r = restore({"--force"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "quillhart: " + c.error + "\n");
    EXPECT_EQ(tree_contents(into()), before);
  }
}

// A target that is there but cannot be listed is not taken for an empty
// one: the restore stops with nothing written and the mode unchanged.
TEST_F(RestoreE2E, ATargetThatCannotBeListedIsRefused) {
  OtherUser other;
  if (!other.unavailable().empty()) GTEST_SKIP() << other.unavailable();
  const fs::path archive = other.root() / "backup.tar";
  fs::copy_file(archive_, archive);
  ASSERT_EQ(::chmod(archive.c_str(), 0644), 0);
  const fs::path target = other.root() / "target";
  fs::create_directories(target);
  ASSERT_EQ(::chown(target.c_str(), OtherUser::kUid, OtherUser::kUid), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0300), 0);  // its owner may enter and write, not list
  auto r = other.run({"backup", "restore", archive.string(), "--into", target.string()}, other.root() / "home");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "quillhart: could not list " + target.string() + ": Permission denied\n");
  EXPECT_EQ(file_mode(target), 0300u);
  ASSERT_EQ(::chmod(target.c_str(), 0700), 0);
  EXPECT_TRUE(fs::is_empty(target));
}

// What backups and restores killed outright left in the target is theirs
// no longer: a restore removes it before it judges the target, so that a
// target holding nothing else counts as empty, and keeps what a running
// backup or restore holds.
TEST_F(RestoreE2E, AKilledRunsStagingInTheTargetGoesFirst) {
  const auto leave_dead = [&](const std::string& stem) {
    sb_.dir().write("restored/" + stem + "/auth/auth.sqlite3", "an old copy of the authentication store");
    sb_.dir().write("restored/" + stem + ".lock", "");
  };
  // A restore's and a backup's, lock free: the target is empty.
  leave_dead(".restore-" + uuid_v4());
  sb_.dir().write("restored/.backup-" + uuid_v4() + ".tmp/db-1.sqlite3", "an old copy");
  auto alone = restore();
  ASSERT_EQ(alone.exit_code, 0) << alone.err;
  EXPECT_EQ(staging_names(into()), std::vector<std::string>{});

  // A running restore's is kept, and makes the target one that needs --force.
  fs::remove_all(into());
  fs::create_directories(into());
  auto running = StagingFolder::make(into(), kRestoreStaging);
  ASSERT_TRUE(running.ok()) << running.error().to_string();
  const std::vector<std::string> live = staging_names(into());
  leave_dead(".restore-" + uuid_v4());
  auto refused = restore();
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "quillhart: " + into().string() +
                             " is not empty; restore into an empty directory, or pass --force to replace the files "
                             "the backup holds\n");
  EXPECT_EQ(staging_names(into()), live);
  leave_dead(".restore-" + uuid_v4());
  auto forced = restore({"--force"});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(staging_names(into()), live);
  running->remove();
  EXPECT_EQ(staging_names(into()), std::vector<std::string>{});
}

// Backups and restores of one data home at once, through the binary.
class BackupConcurrencyE2E : public BackupE2E {
 protected:
  void SetUp() override {
    fill_home();
    archive_ = create();
    // The data home moves on after the backup: a restore puts this back.
    sb_.dir().write("qh-home/config.toml", "[retention]\nkeep = 9\n");
  }

  std::unique_ptr<LoggedChild> start(const std::vector<std::string>& args) {
    ChildCommand cmd = sb_.command(args);
    return std::make_unique<LoggedChild>(cmd, "quillhart " + args[0] + " " + args[1]);
  }
  std::unique_ptr<LoggedChild> start_backup(const fs::path& out) {
    return start({"backup", "create", "--out", out.string()});
  }
  std::unique_ptr<LoggedChild> start_restore() {
    return start({"backup", "restore", archive_.string(), "--into", home().string(), "--force"});
  }

  // The exit status of a run that ends by itself, -1 otherwise.
  static int exit_code_of(LoggedChild& child) {
    const std::optional<int> status = child.wait_exit(std::chrono::seconds(120));
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
  }

  std::string refusal() const {
    return "quillhart: a restore into " + home().string() + " is running; run the backup again once it has ended\n";
  }
  // What a restore into the data home says when it waits for a backup that
  // this test process runs.
  std::string waiting_notice() const {
    return "quillhart: waiting for a backup of " + home().string() + " to end (process " + std::to_string(::getpid()) +
           "); Ctrl-C leaves " + home().string() + " as it was\n";
  }
  // Whether `child` says `text` on standard error before it ends.
  static bool says(const LoggedChild& child, const std::string& text) {
    const auto said = [&](const std::string& log) { return log.find(text) != std::string::npos; };
    child.wait([&](const std::string& log, bool closed) { return closed || said(log); }, std::chrono::seconds(120));
    return said(child.log());
  }
  // The lock beside a backup's staging folder.
  static fs::path lock_of(const StagingFolder& staging) {
    const std::string folder = staging.path().filename().string();
    return staging.path().parent_path() / (folder.substr(0, folder.size() - std::string_view(".tmp").size()) + ".lock");
  }

  fs::path archive_;
};

// Rounds of three backups and a forced restore into their data home, all
// started at once: every backup succeeds or is refused naming the restore,
// the restore succeeds, and no run's staging is left.
TEST_F(BackupConcurrencyE2E, BackupsAndARestoreAtOnceNeverBreakEachOther) {
  constexpr int kRounds = 3;
  constexpr int kBackups = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<fs::path> outs;
    std::vector<std::unique_ptr<LoggedChild>> backups;
    std::unique_ptr<LoggedChild> restoring;
    for (int i = 0; i < kBackups; ++i) {
      outs.push_back(sb_.work() / ("out-" + std::to_string(round) + "-" + std::to_string(i)));
      backups.push_back(start_backup(outs.back()));
      // The restore starts among the backups, at another place each round.
      if (i == round % kBackups) restoring = start_restore();
    }
    EXPECT_EQ(exit_code_of(*restoring), 0) << restoring->log();
    for (int i = 0; i < kBackups; ++i) {
      const int code = exit_code_of(*backups[i]);
      if (code == 1 && backups[i]->log() == refusal()) continue;
      EXPECT_EQ(code, 0) << backups[i]->log();
      if (code != 0) continue;
      const RunResult verified = sb_.run({"backup", "verify", fs::directory_iterator(outs[i])->path().string()});
      EXPECT_EQ(verified.exit_code, 0) << verified.err;
    }
    EXPECT_EQ(staging_names(home()), std::vector<std::string>{});
  }
  // The data home is the backup's again, and whole.
  EXPECT_EQ(read_all(home() / "config.toml"), "[retention]\nkeep = 3\n");
  EXPECT_EQ(sqlite_scalar(home() / "auth/auth.sqlite3", "SELECT id FROM keys"), "k1");
  const RunResult status = sb_.run({"maint", "status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find(job_id_), std::string::npos) << status.out;
  const RunResult again = sb_.run({"backup", "create", "--out", (sb_.work() / "after").string()});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(staging_names(home()), std::vector<std::string>{});
}

// A backup that begins while a restore into its data home places its files
// stops before it stages anything, and says why; once the restore is over,
// it runs.
TEST_F(BackupConcurrencyE2E, ABackupBesideARestoreThatPlacesIsRefusedNamingIt) {
  auto placing = StagingFolder::make(home(), kRestoreStaging);
  ASSERT_TRUE(placing.ok()) << placing.error().to_string();
  ASSERT_TRUE(placing->wait_for_backups_before_placing().ok());
  const std::vector<std::string> restoring = staging_names(home());
  const fs::path out = sb_.work() / "beside";
  const RunResult refused = sb_.run({"backup", "create", "--out", out.string()});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, refusal());
  EXPECT_EQ(staging_names(home()), restoring);
  EXPECT_TRUE(fs::is_empty(out));

  placing->remove();
  const RunResult after = sb_.run({"backup", "create", "--out", out.string()});
  EXPECT_EQ(after.exit_code, 0) << after.err;
}

// A restore into a data home where backups run waits, once its files are
// extracted, until they have ended before it places them, and says so once,
// naming a backup's process; one that finds no backup running says nothing.
TEST_F(BackupConcurrencyE2E, ARestoreWaitsForTheBackupAlreadyRunning) {
  auto running = StagingFolder::make(home(), kBackupStaging);
  ASSERT_TRUE(running.ok()) << running.error().to_string();
  auto also_running = StagingFolder::make(home(), kBackupStaging);
  ASSERT_TRUE(also_running.ok()) << also_running.error().to_string();
  const fs::path lock = lock_of(*running);
  const fs::path also_lock = lock_of(*also_running);
  auto restoring = start_restore();
  EXPECT_TRUE(says(*restoring, waiting_notice())) << restoring->log();
  // It queues for a backup's lock, with nothing placed yet.
  const bool queued = wait_for([&] { return flock_has_waiter(lock) || flock_has_waiter(also_lock); });
  EXPECT_TRUE(queued) << restoring->log();
  EXPECT_EQ(read_all(home() / "config.toml"), "[retention]\nkeep = 9\n");
  // The backup it waits for ends; it waits for the other without a word.
  const bool first_waited_for = flock_has_waiter(lock);
  (first_waited_for ? *running : *also_running).remove();
  EXPECT_TRUE(wait_for([&] { return flock_has_waiter(first_waited_for ? also_lock : lock); })) << restoring->log();
  EXPECT_EQ(restoring->log(), waiting_notice());
  EXPECT_EQ(read_all(home() / "config.toml"), "[retention]\nkeep = 9\n");
  running->remove();
  also_running->remove();
  EXPECT_EQ(exit_code_of(*restoring), 0) << restoring->log();
  EXPECT_EQ(restoring->log(), waiting_notice());
  EXPECT_EQ(read_all(home() / "config.toml"), "[retention]\nkeep = 3\n");
  EXPECT_EQ(staging_names(home()), std::vector<std::string>{});

  sb_.dir().write("qh-home/config.toml", "[retention]\nkeep = 9\n");
  const RunResult alone = sb_.run({"backup", "restore", archive_.string(), "--into", home().string(), "--force"});
  EXPECT_EQ(alone.exit_code, 0) << alone.err;
  EXPECT_EQ(alone.err, "");
  EXPECT_EQ(read_all(home() / "config.toml"), "[retention]\nkeep = 3\n");
}

// Ctrl-C while a restore waits for a backup leaves the data home as it was,
// with nothing of the restore's left in it.
TEST_F(BackupConcurrencyE2E, CtrlCWhileARestoreWaitsLeavesTheTargetAsItWas) {
  default_termination_signals();
  auto running = StagingFolder::make(home(), kBackupStaging);
  ASSERT_TRUE(running.ok()) << running.error().to_string();
  const auto before = tree_contents(home());
  auto restoring = start_restore();
  ASSERT_TRUE(says(*restoring, waiting_notice())) << restoring->log();
  restoring->signal(SIGINT);
  const std::optional<int> status = restoring->wait_exit(std::chrono::seconds(120));
  ASSERT_TRUE(status && WIFSIGNALED(*status)) << restoring->log();
  EXPECT_EQ(WTERMSIG(*status), SIGINT);
  EXPECT_EQ(tree_contents(home()), before);
  running->remove();
  EXPECT_EQ(staging_names(home()), std::vector<std::string>{});
}

// A restore marks its folder as placing before it lists the backups to wait
// for: a backup that begins just before the mark, and so is not refused, is
// waited for.
TEST_F(BackupConcurrencyE2E, ABackupBegunJustBeforeTheRestoresMarkIsWaitedFor) {
  HeldCall held({.call = "create", .name = ".placing"});
  auto restoring = start_held(held, {"backup", "restore", archive_.string(), "--into", home().string(), "--force"});
  ASSERT_GT(held.wait_held(), 0) << restoring->log();
  auto backup = StagingFolder::make(home(), kBackupStaging);
  ASSERT_TRUE(backup.ok()) << backup.error().to_string();
  ASSERT_TRUE(backup->refuse_while_restore_places().ok());
  held.release();
  EXPECT_TRUE(says(*restoring, waiting_notice())) << restoring->log();
  EXPECT_EQ(read_all(home() / "config.toml"), "[retention]\nkeep = 9\n");
  backup->remove();
  EXPECT_EQ(exit_code_of(*restoring), 0) << restoring->log();
  EXPECT_EQ(read_all(home() / "config.toml"), "[retention]\nkeep = 3\n");
}

// A restore that is still extracting keeps no backup out.
TEST_F(BackupConcurrencyE2E, ABackupBesideARestoreThatExtractsRuns) {
  HeldCall held({.call = "create", .name = "config.toml"});
  auto restoring = start_held(held, {"backup", "restore", archive_.string(), "--into", home().string(), "--force"});
  ASSERT_GT(held.wait_held(), 0) << restoring->log();
  ASSERT_NE(held.held_path().find("/.restore-"), std::string::npos) << held.held_path();
  const RunResult beside = sb_.run({"backup", "create", "--out", (sb_.work() / "beside").string()});
  EXPECT_EQ(beside.exit_code, 0) << beside.err;
  held.release();
  EXPECT_EQ(exit_code_of(*restoring), 0) << restoring->log();
  EXPECT_EQ(restoring->log(), "");
  EXPECT_EQ(staging_names(home()), std::vector<std::string>{});
}

// A prune only shares the lock it looks at: a backup that looks at the lock
// of a restore killed while it placed, as another backup's prune holds it,
// finds that restore over and runs.
TEST_F(BackupConcurrencyE2E, ABackupBesideAPruneOfAKilledRestoreRuns) {
  const std::string killed = ".restore-" + uuid_v4();
  sb_.dir().write("qh-home/" + killed + "/.placing", "");
  sb_.dir().write("qh-home/" + killed + "/config.toml", "an old copy");
  sb_.dir().write("qh-home/" + killed + ".lock", "");
  // The first backup's prune is held in the middle of removing that folder.
  HeldCall held({.call = "unlink", .name = ".placing"});
  auto pruning = start_held(held, {"backup", "create", "--out", (sb_.work() / "pruning").string()});
  ASSERT_GT(held.wait_held(), 0) << pruning->log();
  ASSERT_EQ(fs::path(held.held_path()).filename(), ".placing");
  const RunResult beside = sb_.run({"backup", "create", "--out", (sb_.work() / "beside").string()});
  EXPECT_EQ(beside.exit_code, 0) << beside.err;
  held.release();
  EXPECT_EQ(exit_code_of(*pruning), 0) << pruning->log();
  EXPECT_EQ(staging_names(home()), std::vector<std::string>{});
}

// A prune holds the lock it looks at until it has unlinked its name: a run
// that made that lock file just before cannot lock it then, and goes on
// under a name of its own, so that the next prune leaves its folder.
TEST_F(BackupConcurrencyE2E, ARunThatLocksAsAPruneUnlinksItsLockKeepsItsFolder) {
  std::optional<HeldCall> held;
  std::unique_ptr<LoggedChild> pruning;
  auto owner = StagingFolder::make(home(), kBackupStaging, [&](const fs::path& lock) {
    if (held) return;
    // A backup begins and prunes the new lock, free as yet; it is held
    // about to unlink its name, before the owner locks it.
    held.emplace(HeldCallAt{.call = "unlink", .name = lock.filename().string()});
    pruning = start_held(*held, {"backup", "create", "--out", (sb_.work() / "pruning").string()});
    EXPECT_GT(held->wait_held(), 0) << pruning->log();
    EXPECT_EQ(fs::path(held->held_path()).filename(), lock.filename());
  });
  ASSERT_TRUE(owner.ok()) << owner.error().to_string();
  ASSERT_TRUE(held && pruning);
  held->release();
  EXPECT_EQ(exit_code_of(*pruning), 0) << pruning->log();
  const fs::path copy = owner->path() / "db-0.sqlite3";
  sb_.dir().write(copy.lexically_relative(sb_.dir().path()).string(), "copy");
  prune_stale_staging(home());
  EXPECT_EQ(read_all(copy), "copy");
  EXPECT_TRUE(fs::exists(lock_of(*owner)));
  owner->remove();
  EXPECT_EQ(staging_names(home()), std::vector<std::string>{});
}

// How long a run that reads the big job store whole may take before it is
// taken for hung: copying and hashing it takes seconds on a quiet machine,
// and many times that on a busy one.
constexpr std::chrono::minutes kBigStoreRunLimit{5};

// Backups and restores ended by a signal while they stage their copies of
// the stores, on a data home whose job store is a few hundred megabytes.
class BackupSignalE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    default_termination_signals();
    // About 200 MB: copying it takes long enough to be caught at it.
    sqlite_file(home() / "maintenance-claims/maintenance-claims.sqlite3",
                "PRAGMA journal_mode=OFF; CREATE TABLE big(b BLOB);"
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3200)"
                "  INSERT INTO big SELECT randomblob(65536) FROM n;");
    sqlite_file(home() / "auth/auth.sqlite3", "CREATE TABLE keys(id TEXT); INSERT INTO keys VALUES ('k1');");
    fs::create_directories(out_dir());
  }
  void TearDown() override { release_auth_store(); }

  fs::path home() const { return sb_.data_home(); }
  fs::path out_dir() const { return sb_.work() / "out"; }

  // Holds the authentication store locked, so that a backup that has
  // snapshotted the job store waits there, still staging.
  void hold_auth_store() {
    ASSERT_EQ(sqlite3_open((home() / "auth/auth.sqlite3").c_str(), &auth_), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(auth_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  void release_auth_store() {
    if (auth_ != nullptr) sqlite3_close(auth_);
    auth_ = nullptr;
  }

  // Runs the program to its end, as a run that reads the big job store whole.
  RunResult run_on_big_store(std::vector<std::string> args) const {
    RunOptions opts;
    opts.args = std::move(args);
    opts.timeout = kBigStoreRunLimit;
    return sb_.run(std::move(opts));
  }

  std::unique_ptr<LoggedChild> start(const std::vector<std::string>& args, const std::string& what) {
    ChildCommand cmd = sb_.command(args);
    // SIGQUIT's default dumps core: not here.
    ScopedNoCoreDumps no_core;
    return std::make_unique<LoggedChild>(cmd, what);
  }

  // Waits until `dir_watch` (on `parent`) saw a staging folder made whose
  // name starts with `prefix`, then until `first` is made in it: its path.
  static std::optional<fs::path> wait_staging(DirWatch& dir_watch, const fs::path& parent, std::string_view prefix,
                                              const std::string& first) {
    const auto staging = dir_watch.wait_created(
        [&](std::string_view name) { return name.starts_with(prefix) && !name.ends_with(".lock"); });
    if (!staging) return std::nullopt;
    const fs::path folder = parent / *staging;
    DirWatch inside(folder);
    if (!fs::exists(folder / first) && !inside.wait_created([&](std::string_view name) { return name == first; })) {
      return std::nullopt;
    }
    return folder;
  }

  static void expect_ended_by(LoggedChild& child, int sig) {
    const std::optional<int> status = child.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << child.log();
    ASSERT_TRUE(WIFSIGNALED(*status)) << platform::wait_status_text(*status) << "\n" << child.log();
    EXPECT_EQ(WTERMSIG(*status), sig);
  }

  Sandbox sb_;
  sqlite3* auth_ = nullptr;
};

// SIGTERM, SIGINT, SIGHUP and SIGQUIT while the job store's copy is made:
// no staging folder, no lock and no archive are left, and the process ends
// as the signal would.
TEST_F(BackupSignalE2E, ASignalWhileABackupStagesLeavesNoCopyOfTheStores) {
  hold_auth_store();
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(platform::signal_name(sig));
    DirWatch watch(home());
    auto backup = start({"backup", "create", "--out", out_dir().string()}, "quillhart backup create");
    ASSERT_TRUE(wait_staging(watch, home(), ".backup-", "db-0.sqlite3").has_value()) << backup->log();
    backup->signal(sig);
    expect_ended_by(*backup, sig);
    EXPECT_EQ(staging_names(home()), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(out_dir()));
  }
}

// SIGKILL cannot be caught: the staging folder stays until the next backup,
// which removes it and its lock, and leaves the staging folders that a
// running backup and a running restore hold.
TEST_F(BackupSignalE2E, AKilledBackupsStagingIsRemovedByTheNextAndRunningOnesAreLeft) {
  hold_auth_store();
  DirWatch watch(home());
  auto backup = start({"backup", "create", "--out", out_dir().string()}, "quillhart backup create");
  const auto killed = wait_staging(watch, home(), ".backup-", "db-0.sqlite3");
  ASSERT_TRUE(killed.has_value()) << backup->log();
  backup->signal(SIGKILL);
  expect_ended_by(*backup, SIGKILL);
  release_auth_store();
  ASSERT_TRUE(fs::exists(*killed / "db-0.sqlite3"));
  ASSERT_EQ(staging_names(home()).size(), 2u);

  auto running_backup = StagingFolder::make(home(), kBackupStaging);
  auto running_restore = StagingFolder::make(home(), kRestoreStaging);
  ASSERT_TRUE(running_backup.ok() && running_restore.ok());
  const std::vector<std::string> running = staging_names(home());

  const RunResult next = run_on_big_store({"backup", "create", "--out", out_dir().string()});
  ASSERT_EQ(next.exit_code, 0) << next.err;
  std::vector<std::string> left = staging_names(home());
  // The killed run's folder and lock share its name but for the ending.
  const std::string killed_name = killed->filename().string();
  const std::string killed_stem = killed_name.substr(0, killed_name.size() - std::string_view(".tmp").size());
  std::vector<std::string> expected;
  for (const std::string& name : running) {
    if (!name.starts_with(killed_stem)) expected.push_back(name);
  }
  EXPECT_EQ(left, expected);
  EXPECT_EQ(left.size(), 4u);
  running_backup->remove();
  running_restore->remove();
  EXPECT_EQ(staging_names(home()), std::vector<std::string>{});
  ASSERT_EQ(std::distance(fs::directory_iterator(out_dir()), fs::directory_iterator()), 1);
  const fs::path archive = fs::directory_iterator(out_dir())->path();
  EXPECT_EQ(run_on_big_store({"backup", "verify", archive.string()}).exit_code, 0);
}

// A restore ended by a signal while it extracts leaves no staging folder in
// the folder restored into.
TEST_F(BackupSignalE2E, ASignalWhileARestoreExtractsLeavesNoStaging) {
  const RunResult made = run_on_big_store({"backup", "create", "--out", out_dir().string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const fs::path archive = fs::directory_iterator(out_dir())->path();
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(platform::signal_name(sig));
    const fs::path into = sb_.work() / ("restored-" + std::to_string(sig));
    fs::create_directories(into);
    DirWatch watch(into);
    auto restore = start({"backup", "restore", archive.string(), "--into", into.string()}, "quillhart backup restore");
    ASSERT_TRUE(wait_staging(watch, into, ".restore-", "maintenance-claims").has_value()) << restore->log();
    restore->signal(sig);
    expect_ended_by(*restore, sig);
    EXPECT_TRUE(fs::is_empty(into)) << staging_names(into).size();
  }
}

}  // namespace
}  // namespace qh::test
