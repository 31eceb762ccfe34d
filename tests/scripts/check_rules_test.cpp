// The one-home check run on small source trees: each kind of low-level code
// planted outside its module is refused with its line, and code at home,
// comments, messages and look-alike calls pass.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/script_tree.h"

namespace qh::test {
namespace {

// Every line here must pass. Each kind of low-level code sits inside one of its homes: fork and
// waitpid in src/platform, execve in src/process_group, git commands built in
// process_group/git_command, renames in core/files and logging, and locks in store/lock_file. The
// same goes for listening sockets in core/unix_socket, the data-home calls in core, entry and cli,
// and exit calls in core/program_end and platform/child_exec. Alongside these is text elsewhere
// that only resembles a rule's pattern.
TEST(CheckRules, CodeAtHomeAndMentionsElsewherePass) {
  // Everything is one tree, so a single stray match anywhere fails the whole test. The look-alikes
  // show that patterns are matched by shape, not by bare word. A member call like stmt.bind(1, or
  // sftp.mkdir must go unflagged, as must names ending in a call such as remote_mkdir or
  // tcp_listen, the mask b & 0x7F, ChildCommand gh("gh") and cmd.arg("git"). So must every call
  // named only inside a comment, a quoted message or a raw string.
  const auto r = run_script_on_tree("check_rules", {
      {"platform/pty.cpp", "pid_t pid = ::fork();\nwhile (::waitpid(pid, &status, 0) < 0) {}\n"},
      {"process_group/spawn.cpp", "::execve(path, argv, envp);\nposix_spawnp(&pid, f, 0, 0, a, e);\n"},
      {"process_group/git_command.cpp",
       "auto git = resolve_executable(\"git\", {});\nChildCommand command = command_set_git_quiet_env(git, dir);\n"},
      {"process_group/git_command.h", "inline ChildCommand plain_git() { return ChildCommand{\"git\"}; }\n"},
      {"core/files.cpp", "if (::rename(tmp.c_str(), path.c_str()) != 0) {}\nstd::filesystem::rename(a, b);\n"},
      {"logging/log_file_sink.cpp", "::renameat(dir, from.c_str(), dir, to.c_str());\n"},
      {"store/lock_file.cpp", "while (::flock(fd.get(), LOCK_EX) != 0) {}\nfcntl(fd, F_SETLKW, &lk);\n"},
      {"core/unix_socket.cpp",
       "::bind(fd.get(), addr, len);\n::listen(fd.get(), -1);\nint c = ::accept4(listen_fd, 0, 0, 0);\n"},
      {"store/private_store.cpp", "int raw = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);\n"},
      {"core/files.cpp", "const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW;\n"},
      {"core/files.h", "inline int make(const char* p) { return ::mkdir(p, 0700); }\n"
                       "inline void all(const fs::path& p) { std::filesystem::create_directories(p); }\n"},
      {"platform/dirs.cpp", "if (mkdirat(dir_fd, name, 0700) != 0) {}\n"},
      // Members, names that end in mkdir, the makers themselves and messages
      // that name the calls.
      {"update/folders.cpp",
       "QH_TRY_STATUS(create_private_dirs(dir));\nQH_TRY_STATUS(create_new_private_dir(slot));\n"
       "QH_TRY_STATUS(create_public_dirs(staging));\nsftp.mkdir(path);\nclient->mkdir(path);\n"
       "remote_mkdir(path);\nfs::create_directory_symlink(dir, link);\n"
       "return AppError(\"mkdir(dir) failed; create_directories(p) said no\");\n"},
      {"core/command_context.cpp", "return CommandContext{out, err, cwd, quillhart_home_dir()};\n"},
      {"entry/hidden_workers.cpp", "return execute_automation_run(quillhart_home_dir(), dir, id);\n"},
      {"cli/run_command.cpp", "const auto home = quillhart_home_dir_expanded();\n"},
      {"core/text.cpp", "return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || std::iscntrl(c);\n"},
      {"core/program_end.cpp", "std::cout.flush();\n::_exit(status);\n"},
      {"platform/child_exec.cpp", "_exit(127);\n"},
      // Comments, messages and raw strings that name the calls.
      {"daemon/notes.cpp",
       "// fork() here would be wrong; ::rename(a, b) belongs to the writer\n"
       "/* waitpid(pid)\n   flock(fd) */\n"
       "return AppError(\"git rename(old, new) failed: fork() or flock(fd) said no\");\n"
       "auto pattern = R\"x(std::regex(\"a\") bind(fd, 1) < 0x20 )x\";\n"
       "log(\"ChildCommand cmd(\\\"git\\\")\");\n"
       "auto usage = R\"(ChildCommand cmd(\"git\"))\";\n"},
      // Calls that only look like the C functions.
      {"store/statement_user.cpp",
       "QH_TRY_STATUS(stmt.bind(1, value));\nStatement::bind(int index) {}\n"
       "auto f = std::bind(&T::run, this);\nQH_TRY_STATUS(bind(stmt));\nreturn accept(std::move(text));\n"
       "ptr->listen(sock);\nauto where = fork_policy(run);\nstruct flock lk {};\nfile.rename_to(x);\n"},
      // Masks, spaces and escape searches are not control-character tests.
      {"json/bytes.cpp",
       "uint8_t low = b & 0x7F;\nif (c == ' ') {}\nif (s.find('\\x1b') != npos) {}\nint n = 1'000'000;\n"
       "if (byte > 0x7F) {}\n"},
      {"maintenance/tools.cpp", "ChildCommand gh(\"gh\");\nChildCommand cmd(program);\ncmd.arg(\"git\");\n"},
      // Names that end in the calls, the git runner itself, address bytes and sizes.
      {"service/lookalikes.cpp",
       "platform::return_large_buffers_to_system();\nQH_TRY_STATUS(refresh_private_clone(repo, dir));\n"
       "Status st = judge_exit();\nlimits.kill_group_after_exit = true;\nloop.exit(0);\nrunner->exit(1);\n"
       "auto ec = std::system_category();\nauto out = run_git(*git, dir, {\"status\"}, 5);\n"
       "auto fd = tcp_listen(address, kBacklog);\nloopback = bytes[0] == 127;\n"
       "if (commands.size() > 32) {}\nif (ids.size() <= 32) {}\n"},
  });
  // Exit code 0 is the pass. A failure prints the script's output, which names each file and line
  // it refused.
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // Empty output confirms that not one line in the tree was flagged.
  EXPECT_EQ(r.out, "");
}

// Each case is checked in a tree of its own, and the expected report is the whole output, so
// exactly one line must be flagged per planted file. A report gives the src/ path, the line, what
// was found, the matched text in backquotes, the homes where it is allowed, and the rule's name in
// parentheses. The std::regex rule says under src/ instead of listing homes, since it has none.
TEST(CheckRules, RefusesEachKindOfCodeOutsideItsHome) {
  // One planted file, its text, and the single report line expected from it.
  struct CheckRulesCase {
    // Path relative to src/; the report adds the src/ prefix.
    std::string file;
    // Contents are C++ string literals, so in the keys.cpp case the source's '\\x1b' reaches the
    // script as the four characters \x1b, which is what the report quotes back.
    std::string content;
    // The expected output line without its trailing newline, which the comparison below appends.
    std::string report;
  };
  // Several cases put harmless text before the offending line, so the reported number must count
  // it, as with ::fork( on the second line of spawn_agent.cpp. Where one line holds two candidates
  // only one is reported: ::open and O_CREAT share a line and only O_CREAT is named. Homes are per
  // rule. core/local_server.cpp may make sockets but not folders, core/text.cpp may test control
  // characters but not use std::regex, and entry/hidden_workers.cpp may use the data home but not
  // call ::_exit.
  const std::vector<CheckRulesCase> cases = {
      {"daemon/spawn_agent.cpp", "int x = 0;\nconst pid_t pid = ::fork();\n",
       "src/daemon/spawn_agent.cpp:2: process creation or reaping `::fork(` outside src/platform/*, "
       "src/process_group/* (child-process)"},
      {"open/launch.cpp", "  execvp(argv[0], argv.data());  // never returns\n",
       "src/open/launch.cpp:1: process creation or reaping `execvp(` outside src/platform/*, "
       "src/process_group/* (child-process)"},
      {"maintenance/git_ops.cpp", "// runs git\nChildCommand cmd(\"git\");\n",
       "src/maintenance/git_ops.cpp:2: a command that runs git `ChildCommand cmd(\"git\"` outside "
       "src/process_group/git_command.* (git-command)"},
      {"conversations/git_run.cpp",
       "auto git = resolve_executable(\"git\", {});\n",
       "src/conversations/git_run.cpp:1: a command that runs git `resolve_executable(\"git\"` outside "
       "src/process_group/git_command.* (git-command)"},
      {"automations/spec.cpp", "CommandSpec s;\ns.program = \"git\";\n",
       "src/automations/spec.cpp:2: a command that runs git `.program = \"git\"` outside "
       "src/process_group/git_command.* (git-command)"},
      {"steering/queue_file.cpp", "write(tmp);\nif (::rename(tmp.c_str(), path.c_str()) != 0) {}\n",
       "src/steering/queue_file.cpp:2: a rename `::rename(` outside src/core/files.*, src/core/atomic*, "
       "src/logging/* (rename)"},
      {"backup/restore.cpp", "std::filesystem::rename(from, to, ec);\n",
       "src/backup/restore.cpp:1: a rename `std::filesystem::rename(` outside src/core/files.*, src/core/atomic*, "
       "src/logging/* (rename)"},
      {"update/swap.cpp", "if (std::rename(from, to) != 0) {}\n",
       "src/update/swap.cpp:1: a rename `std::rename(` outside src/core/files.*, src/core/atomic*, "
       "src/logging/* (rename)"},
      {"handoff/ledger_lock.cpp", "while (::flock(fd.get(), LOCK_EX) != 0) {}\n",
       "src/handoff/ledger_lock.cpp:1: a file lock `::flock(` outside src/store/lock_file.*, src/platform/* (file-lock)"},
      {"checkpoint/lock.cpp", "struct flock lk {};\nif (fcntl(fd, F_OFD_SETLKW, &lk) != 0) {}\n",
       "src/checkpoint/lock.cpp:2: a file lock `F_OFD_SETLKW` outside src/store/lock_file.*, src/platform/* "
       "(file-lock)"},
      {"automations/export.cpp", "UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));\n",
       "src/automations/export.cpp:1: a file created by hand (use open_private_file) `O_CREAT` outside src/core/*, "
       "src/platform/*, src/store/* (private-file)"},
      {"daemon/daemon_server.cpp", "if (bind(fd, addr, len) != 0) return;\n",
       "src/daemon/daemon_server.cpp:1: a listening socket call `bind(fd,` outside src/core/local_server*, "
       "src/core/unix_socket.*, src/platform/* (socket-server)"},
      {"automations/control.cpp", "int c = ::accept(listener.get(), nullptr, nullptr);\n",
       "src/automations/control.cpp:1: a listening socket call `::accept(` outside src/core/local_server*, "
       "src/core/unix_socket.*, src/platform/* (socket-server)"},
      {"steering/clean.cpp", "if (cp < 0x20 && cp != '\\t') return false;\n",
       "src/steering/clean.cpp:1: a control-character test `< 0x20` outside src/core/text* (control-character)"},
      {"json/escape.cpp", "if (std::iscntrl(static_cast<unsigned char>(c))) {}\n",
       "src/json/escape.cpp:1: a control-character test `std::iscntrl(` outside src/core/text* (control-character)"},
      {"supervisor/keys.cpp", "if (byte == '\\x1b') return Key::Escape;\n",
       "src/supervisor/keys.cpp:1: a control-character test `== '\\x1b'` outside src/core/text* (control-character)"},
      {"doctor/shell.cpp", "int rc = std::system(line.c_str());\n",
       "src/doctor/shell.cpp:1: process creation or reaping `std::system(` outside src/platform/*, "
       "src/process_group/* (child-process)"},
      {"doctor/probe.cpp", "if (system(\"true\") != 0) {}\n",
       "src/doctor/probe.cpp:1: process creation or reaping `system(` outside src/platform/*, "
       "src/process_group/* (child-process)"},
      {"open/pipe.cpp", "FILE* f = popen(line.c_str(), \"r\");\n",
       "src/open/pipe.cpp:1: process creation or reaping `popen(` outside src/platform/*, "
       "src/process_group/* (child-process)"},
      {"daemon/clone_child.cpp", "pid_t pid = ::clone(child_main, stack_top, SIGCHLD, &args);\n",
       "src/daemon/clone_child.cpp:1: process creation or reaping `::clone(` outside src/platform/*, "
       "src/process_group/* (child-process)"},
      {"dot/recent.cpp", "auto out = run_bounded_command({\"git\", \"log\", \"-n\", \"5\"}, 10);\n",
       "src/dot/recent.cpp:1: a command that runs git `run_bounded_command({\"git\",` outside "
       "src/process_group/git_command.* (git-command)"},
      {"update/tag.cpp", "auto out = run_bounded_command({git->path.string(), \"tag\"}, 10);\n",
       "src/update/tag.cpp:1: a command that runs git `run_bounded_command({git->path.string(),` outside "
       "src/process_group/git_command.* (git-command)"},
      {"service/http_port.cpp", "if (::socket(AF_INET, SOCK_STREAM, 0) < 0) {}\nif (listen(server, 16) != 0) {}\n",
       "src/service/http_port.cpp:2: a listening socket call `listen(server,` outside src/core/local_server*, "
       "src/core/unix_socket.*, src/platform/* (socket-server)"},
      {"steering/printable.cpp", "if (c < 32) return false;\n",
       "src/steering/printable.cpp:1: a control-character test `c < 32` outside src/core/text* (control-character)"},
      {"json/delete_byte.cpp", "if (static_cast<unsigned char>(c) == 127) {}\n",
       "src/json/delete_byte.cpp:1: a control-character test `) == 127` outside src/core/text* (control-character)"},
      {"dot/memory.cpp", "fs::path user_memory_path() { return quillhart_home_dir_expanded() / \"memory.md\"; }\n",
       "src/dot/memory.cpp:1: the data home worked out again (take it from the CommandContext) "
       "`quillhart_home_dir_expanded(` outside src/core/*, src/entry/*, src/cli/* (data-home)"},
      {"service/paths.cpp", "const auto home = qh::quillhart_home_dir();\n",
       "src/service/paths.cpp:1: the data home worked out again (take it from the CommandContext) "
       "`quillhart_home_dir(` outside src/core/*, src/entry/*, src/cli/* (data-home)"},
      {"mcp_server/receipts.cpp", "std::error_code ec;\nfs::create_directories(path.parent_path(), ec);\n",
       "src/mcp_server/receipts.cpp:2: a folder made by hand (use create_private_dirs) `fs::create_directories(` "
       "outside src/core/files.*, src/platform/* (folder)"},
      {"dot/slots.cpp", "if (::mkdir(slot.c_str(), 0700) != 0) continue;\n",
       "src/dot/slots.cpp:1: a folder made by hand (use create_private_dirs) `::mkdir(` outside src/core/files.*, "
       "src/platform/* (folder)"},
      {"update/releases.cpp", "if (!std::filesystem::create_directory(dir, ec)) {}\n",
       "src/update/releases.cpp:1: a folder made by hand (use create_private_dirs) "
       "`std::filesystem::create_directory(` outside src/core/files.*, src/platform/* (folder)"},
      {"core/local_server.cpp", "if (mkdirat(dir_fd, name, 0700) != 0) {}\n",
       "src/core/local_server.cpp:1: a folder made by hand (use create_private_dirs) `mkdirat(` outside "
       "src/core/files.*, src/platform/* (folder)"},
      {"config/parse.cpp", "#include <regex>\n",
       "src/config/parse.cpp:1: std::regex (use RE2) `#include <regex>` under src/ (std-regex)"},
      {"core/text.cpp", "static const std::regex kWord(\"\\\\w+\");\n",
       "src/core/text.cpp:1: std::regex (use RE2) `std::regex` under src/ (std-regex)"},
      {"cli/run_command.cpp", "stream.flush();\nstd::exit(stop.status);\n",
       "src/cli/run_command.cpp:2: an end of the program outside its one end (use end_program) `std::exit(` outside "
       "src/core/program_end.*, src/platform/child_exec.* (program-end)"},
      {"daemon/daemon_main.cpp", "if (!ok) exit(1);\n",
       "src/daemon/daemon_main.cpp:1: an end of the program outside its one end (use end_program) `exit(` outside "
       "src/core/program_end.*, src/platform/child_exec.* (program-end)"},
      {"mcp_server/stdio_loop.cpp", "std::quick_exit(0);\n",
       "src/mcp_server/stdio_loop.cpp:1: an end of the program outside its one end (use end_program) "
       "`std::quick_exit(` outside src/core/program_end.*, src/platform/child_exec.* (program-end)"},
      {"entry/hidden_workers.cpp", "::_exit(status);\n",
       "src/entry/hidden_workers.cpp:1: an end of the program outside its one end (use end_program) `::_exit(` "
       "outside src/core/program_end.*, src/platform/child_exec.* (program-end)"},
      {"core/hash.cpp", "if (std::atexit(release_state) != 0) {}\n",
       "src/core/hash.cpp:1: an end of the program outside its one end (use end_program) `std::atexit(` outside "
       "src/core/program_end.*, src/platform/child_exec.* (program-end)"},
  };
  // Set against the passing tree, the number patterns prove narrow. c < 32 and ) == 127 are
  // refused here, while ids.size() <= 32, commands.size() > 32 and bytes[0] == 127 pass there.
  // Likewise bind(fd, is refused but std::bind passes, and resolve_executable("git" is refused in
  // conversations/ but accepted in process_group/git_command.cpp.
  for (const auto& c : cases) {
    // A fresh tree per case means the planted file is the only file, so nothing from another case
    // can add to its report or mask it.
    const auto r = run_script_on_tree("check_rules", {{c.file, c.content}});
    // Any refusal fails the run with exit code 1.
    EXPECT_EQ(r.exit_code, 1) << c.file;
    // The exact comparison, including the newline that ends each report line, would also catch a
    // second report or a change of wording.
    EXPECT_EQ(r.out, c.report + "\n") << c.file;
  }
}

}  // namespace
}  // namespace qh::test
