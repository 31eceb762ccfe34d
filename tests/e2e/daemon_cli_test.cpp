// `quillhart daemon ...` through the real binary: a real daemon on its real
// socket in a sandbox, sessions running /bin/sh or the stand-in agent.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/hash.h"
#include "core/text.h"
#include "core/unix_socket.h"
#include "daemon/protocol/daemon_client.h"
#include "daemon/server/daemon_files.h"
#include "daemon/sessions/session_record.h"
#include "process_group/child_command.h"
#include "store/lock_file.h"
#include "support/daemon_sandbox.h"
#include "support/conversation_rows.h"
#include "support/daemon_standin.h"
#include "support/logged_child.h"
#include "support/pty_sessions.h"
#include "support/run_binary.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/thread_exit_hold.h"
#include "support/build_paths.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kDaemonCliDash = "\xE2\x80\x94";

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Rewrites a stored session record's info fields.
void edit_record(const fs::path& file, const std::function<void(nlohmann::json&)>& edit) {
  std::ifstream in(file);
  nlohmann::json record = nlohmann::json::parse(in);
  in.close();
  edit(record["info"]);
  std::ofstream(file, std::ios::trunc) << record.dump();
}

// The live processes of the sandbox other than its daemon: after several
// starts at once, the other starts' `daemon run` while they last.
std::vector<pid_t> besides_the_daemon(const DaemonSandbox& d) {
  std::vector<pid_t> out = live_processes_with_env(d.sb().marker_entry());
  std::erase(out, d.daemon_pid());
  return out;
}

TEST(DaemonCli, StartsOnceAndStopsLeavingOnlyTheLockTheLogAndTheRecords) {
  DaemonSandbox d;
  RunResult status = d.run({"daemon", "status"});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.out, "Daemon not running (quillhart daemon is not running)\n");

  RunResult first = d.run({"daemon", "start"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "Daemon started\n");
  RunResult second = d.run({"daemon", "start"});
  EXPECT_EQ(second.out, "Daemon already running\n");

  // Private files: the directory 0700, socket, token and pid 0600.
  const DaemonPaths p = d.paths();
  EXPECT_EQ(mode_of(p.dir), 0700u);
  EXPECT_EQ(mode_of(p.socket), 0600u);
  EXPECT_EQ(mode_of(p.token), 0600u);
  EXPECT_EQ(mode_of(p.pid), 0600u);
  EXPECT_EQ(mode_of(p.log), 0600u);
  const std::string token = *read_file_limited(p.token, 4096);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  EXPECT_TRUE(process_alive(d.daemon_pid()));

  RunResult running = d.run({"daemon", "status"});
  EXPECT_EQ(running.out, "Daemon running " + kDaemonCliDash + " 0 live of 0 sessions\nSocket: " + p.socket.string() + "\n");

  const pid_t pid = d.daemon_pid();
  RunResult stop = d.run({"daemon", "stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out, "Daemon stopped\n");
  EXPECT_TRUE(wait_for([&] { return !process_alive(pid); }));
  for (const fs::path& gone : {p.socket, p.token, p.pid}) EXPECT_FALSE(fs::exists(gone)) << gone;
  EXPECT_TRUE(fs::exists(p.dir / "daemon.lock"));
  EXPECT_TRUE(fs::exists(p.log));

  RunResult again = d.run({"daemon", "stop"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, "Daemon was not running\n");
}

// The moment `daemon stop` says so, the daemon has ended and its socket,
// token and pid file are gone: nothing is waited for after it returns. With
// sessions too, whose programs the daemon ends on its way out.
TEST(DaemonCli, StopSaysStoppedOnlyOnceTheDaemonHasEndedAndItsFilesAreGone) {
  for (int sessions : {0, 1, 0, 2}) {
    SCOPED_TRACE(fmt::format("{} sessions", sessions));
    DaemonSandbox d;
    d.start();
    for (int i = 0; i < sessions; ++i) d.new_session();
    const DaemonPaths p = d.paths();
    const pid_t pid = d.daemon_pid();
    ASSERT_GT(pid, 0);
    RunResult stop = d.run({"daemon", "stop"});
    const bool ended = !process_alive(pid);
    std::vector<std::string> left;
    for (const fs::path& file : {p.socket, p.token, p.pid}) {
      if (path_exists_no_follow(file)) left.push_back(file.filename().string());
    }
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    EXPECT_EQ(stop.out, "Daemon stopped\n");
    EXPECT_TRUE(ended);
    EXPECT_EQ(left, std::vector<std::string>{});
  }
}

TEST(DaemonCli, NewListsKillsAndForgetsSessions) {
  DaemonSandbox d;
  d.start();
  // No terminal: the session gets 120 by 40.
  RunResult made = d.run({"daemon", "new"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string id = made.out.substr(0, 36);
  EXPECT_EQ(made.out, id + "  (quillhart attach " + id.substr(0, 8) + ")\n");
  const SessionInfo info = d.info(id);
  EXPECT_EQ(info.state, SessionState::running());
  EXPECT_EQ(info.cwd, d.sb().work());
  ASSERT_TRUE(info.pid.has_value());
  {
    DaemonClient client = d.connect();
    ASSERT_TRUE(client.write_request(request::Input{id, "c3R0eSBzaXplCg=="}).ok());  // "stty size\n"
  }
  EXPECT_TRUE(d.wait_output(id, "40 120"));

  const std::string other = d.new_session({"--cwd", d.sb().home().string()});
  RunResult status = d.run({"daemon", "status"});
  EXPECT_EQ(split_lines(status.out).at(0), "Daemon running " + kDaemonCliDash + " 2 live of 2 sessions");

  // Columns: short id, target (8), state (14), bytes (9, right-aligned), cwd.
  RunResult ls = d.run({"daemon", "ls"});
  ASSERT_EQ(ls.exit_code, 0);
  const auto rows = split_lines(ls.out);
  ASSERT_EQ(rows.size(), 2u) << ls.out;
  for (const std::string_view line : rows) {
    const std::string row(line);
    const bool mine = row.starts_with(id.substr(0, 8));
    EXPECT_EQ(row.substr(8, 26), std::string("  ") + "shell   " + " " + "running       " + " ") << row;
    const std::string bytes = row.substr(34, 9);
    EXPECT_EQ(bytes.find_first_not_of(' '), bytes.find_first_of("0123456789")) << row;
    EXPECT_EQ(bytes.back() != ' ', true) << row;
    EXPECT_EQ(row.substr(43), " bytes  " + (mine ? d.sb().work() : d.sb().home()).string()) << row;
  }

  // Forgetting a running session is refused; kill stops it silently.
  RunResult refused = d.run({"daemon", "forget", id.substr(0, 8)});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "quillhart: Cannot forget a live managed session; stop it first\n");
  RunResult killed = d.run({"daemon", "kill", id.substr(0, 6)});
  EXPECT_EQ(killed.exit_code, 0) << killed.err;
  EXPECT_EQ(killed.out, "");
  EXPECT_EQ(d.info(id).state, SessionState::stopped());
  EXPECT_TRUE(wait_for([&] { return !process_alive(static_cast<pid_t>(*info.pid)); }));
  RunResult after = d.run({"daemon", "status"});
  EXPECT_EQ(split_lines(after.out).at(0), "Daemon running " + kDaemonCliDash + " 1 live of 2 sessions");

  RunResult forgot = d.run({"daemon", "forget", id});
  EXPECT_EQ(forgot.exit_code, 0) << forgot.err;
  EXPECT_EQ(forgot.out, "Forgot daemon session " + id.substr(0, 8) + "\n");
  EXPECT_FALSE(fs::exists(d.paths().dir / "sessions" / (id + ".json")));
  EXPECT_EQ(split_lines(d.run({"daemon", "ls"}).out).size(), 1u);

  // A stopped daemon leaves the running session stopped for the next one.
  ASSERT_EQ(d.run({"daemon", "stop"}).out, "Daemon stopped\n");
  d.start();
  EXPECT_EQ(d.info(other).state, SessionState::stopped());
  EXPECT_NE(d.run({"daemon", "ls"}).out.find("stopped"), std::string::npos);
}

// A directory name is whatever its creator chose: `ls` must not hand its
// escape sequences to the terminal of whoever lists the sessions, while the
// session itself keeps the directory exactly.
TEST(DaemonCli, LsShowsControlCharactersOfADirectoryEscaped) {
  DaemonSandbox d;
  d.start();
  // A title, a screen clear and a right-to-left override (U+202E).
  const fs::path dir = d.sb().home() / "evil\x1b]0;TITLE\x07\x1b[2J\u202e.end";
  fs::create_directories(dir);
  const std::string id = d.new_session({"--cwd", dir.string()});
  EXPECT_EQ(d.info(id).cwd, dir);

  RunResult ls = d.run({"daemon", "ls"});
  ASSERT_EQ(ls.exit_code, 0) << ls.err;
  EXPECT_EQ(ls.out.find('\x1b'), std::string::npos) << ls.out;
  EXPECT_EQ(ls.out.find('\x07'), std::string::npos) << ls.out;
  const auto rows = split_lines(ls.out);
  ASSERT_EQ(rows.size(), 1u) << ls.out;
  EXPECT_TRUE(
      rows[0].ends_with(" bytes  " + d.sb().home().string() + "/evil\\u{1b}]0;TITLE\\u{7}\\u{1b}[2J\\u{202e}.end"))
      << rows[0];
}

TEST(DaemonCli, PrefixesResolveToExactlyOneSession) {
  DaemonSandbox d;
  d.start();
  RunResult none = d.run({"daemon", "kill", ""});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "quillhart: no daemon session matches \n");

  const std::string a = d.new_session();
  // The empty text is a prefix of the one session there is.
  RunResult one = d.run({"daemon", "kill", ""});
  EXPECT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(d.info(a).state, SessionState::stopped());

  const std::string b = d.new_session();
  struct DaemonCliCase {
    std::string text;
    int status;
    std::string err;
  };
  const std::vector<DaemonCliCase> cases = {
      {"", 1, "quillhart:  matches 2 sessions; use more characters\n"},
      {"zz", 1, "quillhart: no daemon session matches zz\n"},
      {a, 0, ""},
      {b.substr(0, 8), 0, ""},
  };
  for (const auto& c : cases) {
    RunResult r = d.run({"daemon", "kill", c.text});
    EXPECT_EQ(r.exit_code, c.status) << c.text;
    EXPECT_EQ(r.err, c.err) << c.text;
  }
  EXPECT_EQ(d.info(b).state, SessionState::stopped());
}

// A session whose record holds no process id never ran a program (the launch
// starts the program only once its id is recorded), so an interrupted one
// can be forgotten; one whose recorded process still exists cannot.
TEST(DaemonCli, ForgetRefusesOnlyWhatMayStillRun) {
  DaemonSandbox d;
  d.start();
  const std::string zero = d.new_session();
  const std::string alive = d.new_session();
  const std::string unknown = d.new_session();
  ASSERT_EQ(d.run({"daemon", "stop"}).out, "Daemon stopped\n");
  const fs::path records = d.paths().dir / "sessions";
  edit_record(records / (zero + ".json"), [](nlohmann::json& info) {
    info["pid"] = 0;
    info["state"] = {{"kind", "exited"}, {"code", 0}};
  });
  edit_record(records / (alive + ".json"), [](nlohmann::json& info) {
    info["pid"] = ::getpid();
    info["state"] = {{"kind", "exited"}, {"code", 1}};
  });
  edit_record(records / (unknown + ".json"), [](nlohmann::json& info) {
    info["pid"] = nullptr;
    info["state"] = {{"kind", "running"}};
  });
  d.start();

  RunResult ls = d.run({"daemon", "ls"});
  EXPECT_NE(ls.out.find("exited(1)"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("exited(0)"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("interrupted"), std::string::npos) << ls.out;

  RunResult forgot = d.run({"daemon", "forget", zero});
  EXPECT_EQ(forgot.exit_code, 0) << forgot.err;
  RunResult running = d.run({"daemon", "forget", alive});
  EXPECT_EQ(running.err, "quillhart: Cannot forget while its original process may still be running\n");
  // Terminating a session this daemon does not own is refused.
  RunResult stop = d.run({"daemon", "kill", unknown});
  EXPECT_EQ(stop.err,
            "quillhart: Cannot confirm Stop: daemon ownership was lost. Check the original process before resuming "
            "or forgetting this interrupted session\n");
  RunResult owner = d.run({"daemon", "forget", unknown});
  EXPECT_EQ(owner.exit_code, 0) << owner.err;
  EXPECT_TRUE(fs::exists(records / (alive + ".json")));
  EXPECT_FALSE(fs::exists(records / (unknown + ".json")));
  EXPECT_FALSE(fs::exists(records / (zero + ".json")));
}

TEST(DaemonCli, SocketPathsOverOneHundredAndThreeBytesAreRefusedBeforeAnythingIsMade) {
  TempDir tmp;
  for (size_t length : {103u, 104u}) {
    DaemonSandbox d;
    // The data home's length makes "<home>/daemon/daemon.sock" `length` bytes.
    std::string home = (tmp / fmt::format("h{}", length)).string();
    const size_t want = length - std::string("/daemon/daemon.sock").size();
    ASSERT_LT(home.size(), want);
    const size_t pad = want - home.size() - 1;
    home += '/';
    home.append(pad, 'x');
    ASSERT_EQ(home.size(), want);
    d.sb().env["QUILLHART_HOME"] = home;
    RunResult r = d.run({"daemon", "start"});
    if (length == 103) {
      EXPECT_EQ(r.out, "Daemon started\n") << r.err;
      EXPECT_EQ(d.run({"daemon", "status"}).out.find("Daemon running"), 0u);
      EXPECT_EQ(d.run({"daemon", "stop"}).out, "Daemon stopped\n");
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, "quillhart: daemon socket path is too long for a Unix socket: " + home +
                           "/daemon/daemon.sock\n");
      EXPECT_FALSE(fs::exists(home));
      RunResult run = d.run({"daemon", "run"});
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_NE(run.err.find("too long"), std::string::npos);
      EXPECT_FALSE(fs::exists(home));
    }
  }
}

TEST(DaemonCli, AStaleSocketIsReplacedAndKilledSessionsComeBackInterrupted) {
  DaemonSandbox d;
  d.start();
  const std::string id = d.new_session();
  ASSERT_TRUE(d.wait_output(id, "$ "));
  // Records are saved at most once a second: the kill comes once this one
  // holds the prompt.
  const fs::path record = d.paths().dir / "sessions" / (id + ".json");
  ASSERT_TRUE(wait_until(
      [&] {
        auto text = read_file_limited(record, 16 << 20);
        if (!text.ok()) return false;
        auto parsed = session_record_parse(*text);
        if (!parsed.ok()) return false;
        auto output = base64_decode(parsed->output_base64);
        return output.ok() && output->find("$ ") != std::string::npos;
      },
      10s));
  const std::string old_token = *read_file_limited(d.paths().token, 4096);
  d.kill_daemon();
  ASSERT_TRUE(fs::exists(d.paths().socket));  // left behind: nobody answers on it

  d.start();
  EXPECT_NE(*read_file_limited(d.paths().token, 4096), old_token);
  const SessionInfo info = d.info(id);
  EXPECT_EQ(info.state.kind, SessionState::Kind::Interrupted);
  // Its output is still there to replay.
  EXPECT_NE(d.dump(id).find("$ "), std::string::npos);
}

TEST(DaemonCli, ALinkedLockFileIsNotOpened) {
  DaemonSandbox d;
  const DaemonPaths p = d.paths();
  fs::create_directories(p.dir);
  const fs::path target = d.sb().home() / "elsewhere";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, p.dir / "daemon.lock");
  RunResult r = d.run({"daemon", "run"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("daemon.lock"), std::string::npos) << r.err;
  EXPECT_EQ(*read_file_limited(target, 64), "keep");
  EXPECT_FALSE(fs::exists(p.socket));
  EXPECT_FALSE(fs::exists(p.token));
}

TEST(DaemonCli, AFileWhereTheSocketGoesIsRefusedAndKept) {
  DaemonSandbox d;
  const DaemonPaths p = d.paths();
  fs::create_directories(p.dir);
  std::ofstream(p.socket) << "keep";
  const std::string refusal = "refusing to replace " + p.socket.string() + ": it is a regular file";

  RunResult run = d.run({"daemon", "run"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "quillhart: " + refusal + "\n");
  EXPECT_EQ(*read_file_limited(p.socket, 64), "keep");
  EXPECT_FALSE(fs::exists(p.token));
  EXPECT_FALSE(fs::exists(p.pid));

  // `daemon start` repeats the refusal and points at its log, which holds it.
  RunResult start = d.run({"daemon", "start"});
  EXPECT_EQ(start.exit_code, 1);
  EXPECT_EQ(start.err, "quillhart: daemon did not start: " + refusal + "; see " + p.log.string() + "\n");
  EXPECT_NE(read_file_limited(p.log, 65536)->find(refusal), std::string::npos);
  EXPECT_EQ(*read_file_limited(p.socket, 64), "keep");
}

// A record that cannot be read stops the start at once, whatever is in its
// place (a FIFO never keeps the daemon waiting), and `daemon start` repeats
// the daemon's error, naming the file to move aside. Nothing is left
// running.
TEST(DaemonCli, AnUnreadableRecordStopsTheStartNamingTheFileAndItsFault) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "session record is not a bounded regular file"},
      {"an empty object", [](const fs::path& p) { std::ofstream(p) << "{}"; }, "missing field `version`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonSandbox d;
    const DaemonPaths p = d.paths();
    fs::create_directories(p.dir / "sessions");
    const fs::path record = p.dir / "sessions" / "11111111-1111-4111-8111-111111111111.json";
    c.plant(record);
    RunResult start = d.run({"daemon", "start"});
    EXPECT_EQ(start.exit_code, 1);
    EXPECT_EQ(start.err, "quillhart: daemon did not start: could not read daemon session record " + record.string() +
                             ": " + c.fault + "; see " + p.log.string() + "\n");
    EXPECT_EQ(d.run({"daemon", "status"}).out, "Daemon not running (quillhart daemon is not running)\n");
  }
}

// Of several starts at once, one start's process becomes the daemon and only
// that start says it started it; the others found it running.
TEST(DaemonCli, OfFourStartsAtOnceOnlyTheOneWhoseProcessServesSaysStarted) {
  DaemonSandbox d;
  std::vector<RunResult> results(4);
  std::vector<std::thread> starts;
  for (auto& r : results) starts.emplace_back([&d, &r] { r = d.run({"daemon", "start"}); });
  for (auto& t : starts) t.join();
  size_t started = 0;
  for (const auto& r : results) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out == "Daemon started\n" || r.out == "Daemon already running\n") << r.out;
    started += r.out == "Daemon started\n" ? 1 : 0;
  }
  EXPECT_EQ(started, 1u);
  EXPECT_TRUE(process_alive(d.daemon_pid()));
  // Each start returns once the daemon answers, while the processes of the
  // others may still be on their way to its lock. They end on their own on
  // finding it serving; one still on its way when the daemon stops would
  // become the daemon itself.
  EXPECT_EQ(eventually_empty([&] { return besides_the_daemon(d); }), std::vector<pid_t>{});
}

// A link in place of the daemon's directory or its log would take the
// daemon's output, or the directory's new mode, elsewhere; a FIFO as the log
// would keep `daemon start` waiting. Each is refused and left as it is.
TEST(DaemonCli, ALinkOrAFifoInPlaceOfTheDaemonFilesIsRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(DaemonSandbox&)> plant;
    std::function<std::string(const DaemonPaths&)> refusal;
  };
  const std::vector<Case> cases = {
      {"daemon.log linked to a file",
       [](DaemonSandbox& d) {
         fs::create_directories(d.paths().dir);
         std::ofstream(d.sb().home() / "elsewhere") << "keep";
         fs::create_symlink(d.sb().home() / "elsewhere", d.paths().log);
       },
       [](const DaemonPaths& p) { return p.log.string() + " is a symbolic link, not a regular file"; }},
      {"daemon.log a FIFO",
       [](DaemonSandbox& d) {
         fs::create_directories(d.paths().dir);
         ASSERT_EQ(::mkfifo(d.paths().log.c_str(), 0600), 0);
       },
       [](const DaemonPaths& p) { return p.log.string() + " is not a regular file"; }},
      {"daemon/ linked to a directory",
       [](DaemonSandbox& d) {
         fs::create_directories(d.sb().home() / "elsewhere");
         ::chmod((d.sb().home() / "elsewhere").c_str(), 0755);
         fs::create_directories(d.paths().dir.parent_path());
         fs::create_directory_symlink(d.sb().home() / "elsewhere", d.paths().dir);
       },
       [](const DaemonPaths& p) {
         return p.dir.string() + " is a symlink; Quillhart state directories must be real directories";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonSandbox d;
    c.plant(d);
    RunResult start = d.run({"daemon", "start"});
    EXPECT_EQ(start.exit_code, 1);
    EXPECT_EQ(start.err, "quillhart: " + c.refusal(d.paths()) + "\n");
    const fs::path elsewhere = d.sb().home() / "elsewhere";
    if (fs::is_directory(elsewhere)) {
      EXPECT_EQ(mode_of(elsewhere), 0755u);
      EXPECT_TRUE(fs::is_empty(elsewhere));
    } else if (fs::exists(elsewhere)) {
      EXPECT_EQ(*read_file_limited(elsewhere, 64), "keep");
    }
    EXPECT_EQ(d.run({"daemon", "status"}).out.find("Daemon not running"), 0u);
  }
}

// The data home a start creates, and every directory made in it, is the
// user's alone whatever the umask lets through.
TEST(DaemonCli, AFreshDataHomeAndTheDirectoriesMadeInItArePrivate) {
  DaemonSandbox d;
  ScopedUmask umask(022);
  const fs::path home = d.sb().home() / "fresh" / "data";
  d.sb().env["QUILLHART_HOME"] = home.string();
  RunResult start = d.run({"daemon", "start"});
  ASSERT_EQ(start.exit_code, 0) << start.err;
  for (const fs::path& dir : {home.parent_path(), home, home / "daemon", home / "daemon" / "sessions"}) {
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  EXPECT_EQ(d.run({"daemon", "stop"}).out, "Daemon stopped\n");
}

// A daemon that holds its lock but does not answer yet (loading its records,
// say) is starting: `status` says so and where its log is, and a start that
// gives up waiting for it says the same instead of that nothing started.
TEST(DaemonCli, ADaemonThatHoldsItsLockWithoutAnsweringIsStarting) {
  DaemonSandbox d;
  const DaemonPaths p = d.paths();
  fs::create_directories(p.dir);
  auto held = try_lock_file(p.dir / "daemon.lock", LockFileMessages{"not regular", "busy"});
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(d.run({"daemon", "status"}).out,
            "Daemon starting " + std::string(kEmDash) + " not answering yet\nLog: " + p.log.string() + "\n");
  RunResult start = d.run({"daemon", "start"});
  EXPECT_EQ(start.exit_code, 1);
  EXPECT_EQ(start.err, "quillhart: daemon is still starting; see " + p.log.string() + "\n");
  held->release();
  EXPECT_EQ(d.run({"daemon", "status"}).out, "Daemon not running (quillhart daemon is not running)\n");
}

// Starts `quillhart daemon run` in the background; its pid.
pid_t spawn_daemon_run(const Sandbox& sb, const fs::path& err_file) {
  std::vector<std::string> env_s;
  for (const auto& [k, v] : sb.env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    FILE* err = std::fopen(err_file.c_str(), "w");
    if (err) ::dup2(::fileno(err), 2);
    const char* argv[] = {qh::test::quillhart_binary(), "daemon", "run", nullptr};
    ::execve(argv[0], const_cast<char**>(argv), envp.data());
    _exit(127);
  }
  return pid;
}

TEST(DaemonCli, OfTwoDaemonsStartedAtOnceExactlyOneServes) {
  DaemonSandbox d;
  const pid_t a = spawn_daemon_run(d.sb(), d.sb().home() / "a.err");
  const pid_t b = spawn_daemon_run(d.sb(), d.sb().home() / "b.err");
  // The loser ends at once with the already-running error.
  int status = 0;
  pid_t loser = -1;
  ASSERT_TRUE(wait_for([&] {
    for (pid_t p : {a, b}) {
      if (::waitpid(p, &status, WNOHANG) == p) {
        loser = p;
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string err = *read_file_limited(d.sb().home() / (loser == a ? "a.err" : "b.err"), 4096);
  EXPECT_EQ(err, "quillhart: quillhart daemon is already running\n");
  const pid_t winner = loser == a ? b : a;
  EXPECT_TRUE(wait_for([&] { return d.run({"daemon", "status"}).out.starts_with("Daemon running"); }));
  EXPECT_EQ(d.daemon_pid(), winner);
  EXPECT_EQ(d.run({"daemon", "stop"}).out, "Daemon stopped\n");
  ASSERT_EQ(::waitpid(winner, &status, 0), winner);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A daemon killed while one of its threads is held at its exit keeps its
// lock, and a socket that still takes connections nobody answers, until the
// thread is let go: the gap a crash leaves for some milliseconds, made as
// long as the test needs. A start in the gap finds no daemon there; the
// daemon it starts waits for the dead one's lock instead of calling it
// running, and serves once the dead one is gone.
TEST(DaemonCli, AStartRightAfterACrashWaitsOutTheDeadDaemonAndServes) {
  DaemonSandbox d;
  const DaemonPaths p = d.paths();
  ChildCommand command(qh::test::quillhart_binary());
  command.env_clear();
  for (const auto& [name, value] : d.sb().env) command.env_set(name, value);
  command.args({"daemon", "run"}).current_dir(d.sb().work()).stdin_mode(Stdio::Null).stdout_mode(Stdio::Null);
  command.grouping(ProcessGrouping::NewSession);
  LoggedChild dead(command, "daemon run");
  ASSERT_TRUE(wait_for([&] { return d.run({"daemon", "status"}).out.starts_with("Daemon running"); }));
  ASSERT_EQ(d.daemon_pid(), dead.pid());

  ThreadExitHold hold(dead.pid());
  ASSERT_TRUE(hold.seized());
  ASSERT_EQ(::kill(dead.pid(), SIGKILL), 0);
  ASSERT_TRUE(hold.wait_exit_stop());
  // The gap: the socket takes a connection, the lock is held.
  EXPECT_TRUE(unix_stream_connect(p.socket).ok());
  EXPECT_TRUE(daemon_lock_held(p));

  RunResult start;
  std::thread starting([&] { start = d.run({"daemon", "start"}); });
  // The start found nobody, and the daemon it started queues for the lock.
  const bool queued = wait_for([&] { return flock_has_waiter(p.dir / "daemon.lock"); });
  hold.release();
  starting.join();
  dead.stop();
  ASSERT_TRUE(queued);
  EXPECT_EQ(start.exit_code, 0) << start.err;
  EXPECT_EQ(start.out, "Daemon started\n");
  const pid_t fresh = d.daemon_pid();
  EXPECT_NE(fresh, dead.pid());
  EXPECT_TRUE(process_alive(fresh));
  std::ifstream proc_cmdline("/proc/" + std::to_string(fresh) + "/cmdline");
  const std::string cmdline((std::istreambuf_iterator<char>(proc_cmdline)), std::istreambuf_iterator<char>());
  EXPECT_NE(cmdline.find(std::string("daemon\0run", 10)), std::string::npos) << cmdline;
  EXPECT_TRUE(d.run({"daemon", "status"}).out.starts_with("Daemon running"));
  EXPECT_EQ(read_file_limited(p.log, 65536)->find("already running"), std::string::npos);
}

TEST(DaemonCli, TwoStartsAtOnceBothFindTheOneDaemon) {
  DaemonSandbox d;
  RunResult results[2];
  std::thread other([&] { results[1] = d.run({"daemon", "start"}); });
  results[0] = d.run({"daemon", "start"});
  other.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out == "Daemon started\n" || r.out == "Daemon already running\n") << r.out;
  }
  EXPECT_TRUE(process_alive(d.daemon_pid()));
  // The other start's process ends on its own, finding the daemon serving.
  EXPECT_EQ(eventually_empty([&] { return besides_the_daemon(d); }), std::vector<pid_t>{});
}

TEST(DaemonCli, StopEndsSixtyFourProgramsThatIgnoreTheHangUpTogether) {
  DaemonSandbox d;
  d.use_standin({"STANDIN_IGNORE_HUP=1"});
  d.start();
  std::vector<pid_t> programs;
  {
    DaemonClient client = d.connect();
    for (int i = 0; i < 64; ++i) {
      SessionSpec spec;
      spec.cwd = d.sb().work();
      spec.cols = 80;
      spec.rows = 24;
      auto made = daemon_create_session(client, spec);
      ASSERT_TRUE(made.ok()) << made.error().to_string();
    }
  }
  ASSERT_TRUE(wait_for([&] {
    DaemonClient client = d.connect();
    auto sessions = daemon_list_sessions(client);
    return sessions.ok() && std::all_of(sessions->begin(), sessions->end(), [](const SessionInfo& s) {
             return s.state.kind == SessionState::Kind::Running;
           });
  }));
  {
    DaemonClient client = d.connect();
    auto sessions = daemon_list_sessions(client);
    ASSERT_TRUE(sessions.ok());
    for (const auto& s : *sessions) programs.push_back(static_cast<pid_t>(*s.pid));
  }
  // One after another they would take 64 quarter-seconds, past the stop's
  // five-second wait.
  RunResult stop = d.run({"daemon", "stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out, "Daemon stopped\n");
  EXPECT_TRUE(wait_for([&] {
    return std::none_of(programs.begin(), programs.end(), [](pid_t p) { return process_alive(p); });
  }));
}

// A daemon that has removed its socket but still holds its lock, its token
// and its pid file, as one slowed between its last steps on its way out, has
// not stopped: the socket alone going says nothing, and the files of a daemon
// that holds its lock are not touched.
TEST(DaemonCli, StopDoesNotTakeTheSocketGoneForTheDaemonGone) {
  DaemonSandbox d;
  const DaemonPaths p = d.paths();
  DaemonStandin::Options o;
  o.shutdown_removes_socket = true;
  DaemonStandin standin(p, o);
  // No process of its own: an id that the sandbox's last stop kills nothing by.
  std::ofstream(p.pid) << 0;
  auto lock = try_lock_file(p.dir / "daemon.lock", LockFileMessages{"not regular", "busy"});
  ASSERT_TRUE(lock.ok());
  RunResult stop = d.run({"daemon", "stop"});
  EXPECT_EQ(stop.out, "");
  EXPECT_EQ(stop.exit_code, 1);
  EXPECT_EQ(stop.err, "quillhart: daemon did not stop within 5 seconds\n");
  EXPECT_EQ(standin.requests(), (std::vector<std::string>{"hello", "shutdown"}));
  EXPECT_FALSE(path_exists_no_follow(p.socket));
  EXPECT_TRUE(path_exists_no_follow(p.token));
  EXPECT_TRUE(path_exists_no_follow(p.pid));
}

TEST(DaemonCli, StopFailsOnlyWhenTheDaemonStillHoldsItsLockAfterFiveSeconds) {
  // A daemon that answers the shutdown and stays: its socket stays too.
  for (bool held : {true, false}) {
    DaemonSandbox d;
    DaemonStandin standin(d.paths(), {});
    std::optional<LockFile> lock;
    if (held) {
      auto taken = try_lock_file(d.paths().dir / "daemon.lock", LockFileMessages{"not regular", "busy"});
      ASSERT_TRUE(taken.ok());
      lock.emplace(std::move(taken).value());
    }
    RunResult stop = d.run({"daemon", "stop"});
    if (held) {
      EXPECT_EQ(stop.exit_code, 1);
      EXPECT_EQ(stop.err, "quillhart: daemon did not stop within 5 seconds\n");
    } else {
      EXPECT_EQ(stop.exit_code, 0) << stop.err;
      EXPECT_EQ(stop.out, "Daemon stopped\n");
    }
    // What a daemon that let go of its lock left is removed before the stop
    // says so; a daemon that holds it keeps its files.
    EXPECT_EQ(path_exists_no_follow(d.paths().socket), held);
    EXPECT_EQ(path_exists_no_follow(d.paths().token), held);
    EXPECT_EQ(standin.requests(), (std::vector<std::string>{"hello", "shutdown"}));
  }
}

}  // namespace
}  // namespace qh::test
