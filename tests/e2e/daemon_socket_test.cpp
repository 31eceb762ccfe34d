// The session daemon's socket spoken to directly, line by line: the hello
// and its refusals, frame limits, and requests that fail without ending
// the connection.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "core/fd_io.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/unix_socket.h"
#include "daemon/protocol/prepared_launch.h"
#include "daemon/protocol/request.h"
#include "process_group/proc_scan.h"
#include "support/daemon_sandbox.h"
#include "support/pty_sessions.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"

namespace qh::test {
namespace {

using namespace std::chrono_literals;

// A raw connection to the daemon.
class Line {
 public:
  explicit Line(const DaemonSandbox& d) {
    auto fd = unix_stream_connect(d.paths().socket);
    if (!fd.ok()) throw std::runtime_error("connect");
    fd_ = std::move(fd).value();
    token_ = *read_file_limited(d.paths().token, 4096);
  }
  const std::string& token() const { return token_; }
  void send(const std::string& text) { ASSERT_TRUE(write_all(fd_.get(), text).ok()); }
  // Sends without SIGPIPE, for a peer that may have closed: whether it went.
  bool send_quietly(std::string_view text) {
    return ::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  void hello() {
    send(R"({"type":"hello","token":")" + token_ + R"(","version":2})" "\n");
    EXPECT_EQ(read_line(), R"({"type":"ok"})");
  }
  // The next line without its line feed; "<closed>" at the end, "<silent>"
  // when nothing comes within the limit.
  std::string read_line(std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const size_t lf = pending_.find('\n');
      if (lf != std::string::npos) {
        std::string line = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "<silent>";
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n <= 0) return "<closed>";
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  // Reads lines until one contains `text`; false at the end or the limit.
  bool read_until(const std::string& text, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string line = read_line(limit);
      if (line == "<closed>" || line == "<silent>") return false;
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  UniqueFd fd_;
  std::string token_;
  std::string pending_;
};

std::string log_text(const DaemonSandbox& d) { return *read_file_limited(d.paths().log, 1 << 20); }

const std::string kUnauthorized = R"({"type":"error","message":"daemon rejected the auth token"})";

TEST(DaemonSocket, TheFirstRequestMustBeTheRightHello) {
  DaemonSandbox d;
  d.start();
  {
    Line line(d);
    line.send(R"({"type":"list"})" "\n");
    EXPECT_EQ(line.read_line(), kUnauthorized);
    EXPECT_EQ(line.read_line(), "<closed>");
  }
  {
    Line line(d);
    std::string wrong = line.token();
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    line.send(R"({"type":"hello","token":")" + wrong + R"(","version":2})" "\n");
    EXPECT_EQ(line.read_line(), kUnauthorized);
    EXPECT_EQ(line.read_line(), "<closed>");
  }
  {
    Line line(d);
    line.send(R"({"type":"hello","token":")" + line.token() + R"(","version":3})" "\n");
    EXPECT_EQ(line.read_line(),
              R"({"type":"error","message":"daemon speaks protocol v2, this build speaks v2; restart the daemon"})");
    EXPECT_EQ(line.read_line(), "<closed>");
  }
  {
    // Five seconds of silence.
    Line line(d);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(line.read_line(), kUnauthorized);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(line.read_line(), "<closed>");
  }
  {
    // Once in, a second hello is fine, and silence is too.
    Line line(d);
    line.hello();
    line.hello();
    EXPECT_EQ(line.read_line(6s), "<silent>");
    line.send(R"({"type":"list"})" "\n");
    EXPECT_EQ(line.read_line(), R"({"type":"sessions","sessions":[]})");
  }
}

// Five seconds bound the whole hello, not each read: a client sending one
// byte a second, each within the wait of a single read, is cut off all the
// same, and its connection does not keep a thread of the daemon.
TEST(DaemonSocket, AHelloTrickledAByteASecondIsCutAtFiveSeconds) {
  DaemonSandbox d;
  d.start();
  Line line(d);
  const std::string hello = R"({"type":"hello","token":")" + line.token() + R"(","version":2})" "\n";
  const auto start = std::chrono::steady_clock::now();
  std::string reply = "<silent>";
  // The line feed never goes: the hello is never whole. Ten seconds are
  // past any cut the daemon should make.
  for (size_t i = 0; i + 1 < hello.size() && reply == "<silent>" && std::chrono::steady_clock::now() - start < 10s;
       ++i) {
    if (!line.send_quietly(hello.substr(i, 1))) break;
    reply = line.read_line(1s);
  }
  // A byte refused means the daemon has ended the connection: what it wrote
  // before that may have come just after the last read gave up, so it is
  // read now, up to the end, rather than taken for silence.
  if (reply == "<silent>") reply = line.read_line();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply, kUnauthorized);
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 8s);
  EXPECT_EQ(line.read_line(), "<closed>");
}

TEST(DaemonSocket, FramesOfTheLimitAreReadAndLongerOnesEndTheConnection) {
  DaemonSandbox d;
  d.start();
  const std::string list = R"({"type":"list"})";
  {
    Line line(d);
    line.hello();
    line.send(list + std::string(1048576 - list.size() - 1, ' ') + "\n");
    EXPECT_EQ(line.read_line(), R"({"type":"sessions","sessions":[]})");
  }
  {
    Line line(d);
    line.hello();
    line.send(list + std::string(1048577 - list.size() - 1, ' ') + "\n");
    EXPECT_EQ(line.read_line(), "<closed>");
  }
  EXPECT_TRUE(wait_for([&] {
    return log_text(d).find("quillhart daemon: connection ended: daemon frame exceeds 1048576 bytes\n") !=
           std::string::npos;
  }));
  {
    // Something that is no request ends the connection too, with one line.
    Line line(d);
    line.hello();
    line.send(R"({"type":"list"} x)" "\n");
    EXPECT_EQ(line.read_line(), "<closed>");
  }
  EXPECT_TRUE(wait_for([&] { return log_text(d).find("trailing characters") != std::string::npos; }));
}

TEST(DaemonSocket, FailedRequestsAreAnsweredAndTheConnectionGoesOn) {
  DaemonSandbox d;
  d.start();
  const std::string id = d.new_session();
  Line line(d);
  line.hello();
  line.send(R"({"type":"input","session_id":")" + id + R"(","data":"not base64!"})" "\n");
  const std::string refused = line.read_line();
  EXPECT_TRUE(refused.starts_with(R"({"type":"error","message":")")) << refused;
  line.send(R"({"type":"terminate","session_id":"nope"})" "\n");
  EXPECT_EQ(line.read_line(), R"({"type":"error","message":"no daemon session nope"})");

  // A resize below the floor gets 40 by 12; neither it nor input is answered.
  line.send(R"({"type":"resize","session_id":")" + id + R"(","cols":10,"rows":5})" "\n");
  line.send(R"({"type":"input","session_id":")" + id + R"(","data":")" + base64_encode("stty size\n") + "\"}\n");
  line.send(R"({"type":"sendInput","session_id":")" + id + R"(","data":")" + base64_encode("\n") + "\"}\n");
  EXPECT_EQ(line.read_line(), R"({"type":"ok"})");
  EXPECT_TRUE(d.wait_output(id, "12 40"));

  // Input to an ended session.
  line.send(R"({"type":"terminate","session_id":")" + id + "\"}\n");
  EXPECT_EQ(line.read_line(), R"({"type":"ok"})");
  line.send(R"({"type":"sendInput","session_id":")" + id + R"(","data":"eA=="})" "\n");
  EXPECT_EQ(line.read_line(), R"({"type":"error","message":"session is not running"})");
}

// A NUL byte in a path, argument or environment text would be cut off at
// the system call, so the session would run elsewhere or otherwise than its
// record says: every such request is refused with a reply, and the
// connection goes on.
TEST(DaemonSocket, ANulByteInAPathArgumentOrVariableIsRefused) {
  DaemonSandbox d;
  d.start();
  const std::string nul("\0x", 2);
  const std::filesystem::path work = d.sb().work();
  SessionSpec shell;
  shell.target = TerminalTarget::shell();
  shell.cwd = work;
  shell.cols = 80;
  shell.rows = 24;
  SessionSpec cut_cwd = shell;
  cut_cwd.cwd = work.string() + nul;
  const PreparedSessionLaunch sh{{"/bin/sh"}, false, {}, false, std::nullopt, std::nullopt};
  auto with_launch = [&](const std::function<void(PreparedSessionLaunch&)>& change) {
    PreparedSessionLaunch launch = sh;
    change(launch);
    return request::CreatePrepared{shell, launch};
  };
  // An agent's launch with a provider identity one of whose paths is cut.
  SessionSpec agent = shell;
  agent.target = TerminalTarget::of(AgentKind::Claude);
  ProviderSessionBindingSnapshot binding;
  binding.token = "0b6c8a2e-4b9d-4c1e-9f3a-2d7e5c6b8a91";
  binding.agent = AgentKind::Claude;
  binding.binary_path = "/usr/bin/true" + nul;
  binding.config_dir = work;
  binding.version = "1";
  binding.cwd = work;
  binding.origin = UntrackedOrigin{"none"};
  PreparedSessionLaunch agent_launch = sh;
  agent_launch.provider = binding;

  struct Case {
    std::string what;
    Request request;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"create cwd", request::Create{cut_cwd}, "session directory must be an existing absolute path"},
      {"createPrepared cwd", request::CreatePrepared{cut_cwd, sh},
       "session directory must be an existing absolute path"},
      {"argument", with_launch([&](auto& l) { l.argv.push_back("-c" + nul); }), "Invalid launch argument"},
      {"variable name", with_launch([&](auto& l) { l.env = {{"A" + nul, "v"}}; }), "Invalid launch environment"},
      {"variable value", with_launch([&](auto& l) { l.env = {{"A", "v" + nul}}; }), "Invalid launch environment"},
      {"provider path", request::CreatePrepared{agent, agent_launch}, "Provider binding paths must be absolute"},
  };
  Line line(d);
  line.hello();
  for (const Case& c : cases) {
    auto text = request_to_json(c.request);
    ASSERT_TRUE(text.ok()) << c.what;
    ASSERT_NE(text->find("\\u0000"), std::string::npos) << c.what << ": " << *text;
    line.send(*text + "\n");
    EXPECT_EQ(line.read_line(), R"({"type":"error","message":")" + c.message + "\"}") << c.what;
  }
  line.send(R"({"type":"list"})" "\n");
  EXPECT_EQ(line.read_line(), R"({"type":"sessions","sessions":[]})");
  EXPECT_TRUE(!std::filesystem::exists(d.paths().dir / "sessions") ||
              std::filesystem::is_empty(d.paths().dir / "sessions"));
}

TEST(DaemonSocket, InputToAProgramThatDoesNotReadFailsAfterFiveSeconds) {
  DaemonSandbox d;
  d.start();
  const std::string id = d.new_session();
  // A terminal out of line mode takes no more input than its program reads.
  {
    DaemonClient client = d.connect();
    ASSERT_TRUE(daemon_send_input_timed(client, id, "stty raw -echo; echo raw-$((1+1))\n").ok());
  }
  ASSERT_TRUE(d.wait_output(id, "raw-2"));
  const SessionInfo info = d.info(id);
  ASSERT_TRUE(info.pid.has_value());
  const pid_t program = static_cast<pid_t>(*info.pid);
  ASSERT_EQ(::kill(program, SIGSTOP), 0);
  // The program stops once it runs again; until then it may still read.
  EXPECT_TRUE(wait_for([&] { return all_threads_stopped(program); }));
  Line line(d);
  line.hello();
  line.send(R"({"type":"sendInput","session_id":")" + id + R"(","data":")" + base64_encode(std::string(600000, 'y')) +
            "\"}\n");
  EXPECT_EQ(line.read_line(30s), R"({"type":"error","message":"session is not reading its input"})");
  // The session's lock is free again: stopping it works.
  Line other(d);
  other.hello();
  other.send(R"({"type":"terminate","session_id":")" + id + "\"}\n");
  EXPECT_EQ(other.read_line(30s), R"({"type":"ok"})");
  ::kill(program, SIGCONT);
  EXPECT_TRUE(wait_for([&] { return !process_alive(program); }));
}

TEST(DaemonSocket, AttachedConnectionsServeRequestsAndLearnOfTheEnd) {
  DaemonSandbox d;
  d.start();
  const std::string id = d.new_session();
  ASSERT_TRUE(d.wait_output(id, "$ "));
  Line line(d);
  line.hello();
  line.send(R"({"type":"attach","session_id":")" + id + R"(","from_seq":0})" "\n");
  EXPECT_TRUE(line.read_line().starts_with(R"({"type":"attached","gap":null,"replay_end":)"));
  ASSERT_TRUE(line.read_until(R"({"type":"live"})"));
  line.send(R"({"type":"terminate","session_id":")" + id + "\"}\n");
  // The writer's `exited` and the reply, in either order.
  std::vector<std::string> got = {line.read_line(), line.read_line()};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{R"({"type":"exited","code":null})", R"({"type":"ok"})"}));
  // The interrupted session of a killed daemon cannot be terminated.
  const std::string other = d.new_session();
  d.kill_daemon();
  d.start();
  Line again(d);
  again.hello();
  again.send(R"({"type":"terminate","session_id":")" + other + "\"}\n");
  EXPECT_EQ(again.read_line(),
            R"({"type":"error","message":"Cannot confirm Stop: daemon ownership was lost. Check the original process )"
            R"(before resuming or forgetting this interrupted session"})");
  again.send(R"({"type":"shutdown"})" "\n");
  EXPECT_EQ(again.read_line(), R"({"type":"ok"})");
  EXPECT_EQ(again.read_line(), "<closed>");
  EXPECT_TRUE(wait_for([&] { return !std::filesystem::exists(d.paths().socket); }));
}

// The daemon's processor time so far, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);  // utime, stime
  }
  return ticks;
}

TEST(DaemonSocket, WithoutDescriptorsLeftTheAcceptLoopPausesAndRecovers) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
#if defined(__SANITIZE_ADDRESS__)
  // Out of descriptors, the sanitizers' runtime cannot probe memory (it
  // needs a pipe for that) and ends the daemon over what it cannot see.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  DaemonSandbox d;
  d.start();
  const pid_t daemon = d.daemon_pid();
  size_t open_fds = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(daemon) + "/fd");
       it != std::filesystem::directory_iterator(); ++it) {
    ++open_fds;
  }
  // Room for a few connections only.
  const std::string limit = std::to_string(open_fds + 4);
  RunOptions o;
  o.program = "/usr/bin/prlimit";
  o.args = {"--pid", std::to_string(daemon), "--nofile=" + limit + ":" + limit};
  ASSERT_EQ(run_process(o).exit_code, 0);
  std::vector<UniqueFd> waiting;
  for (int i = 0; i < 8; ++i) {
    auto fd = unix_stream_connect(d.paths().socket);
    ASSERT_TRUE(fd.ok());
    waiting.push_back(std::move(fd).value());
  }
  // Connections wait in the backlog that accept cannot take: it keeps
  // failing, a pause after each, not a spin.
  const long before = cpu_ticks(daemon);
  std::this_thread::sleep_for(2s);
  const long used = cpu_ticks(daemon) - before;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << used << " ticks in 2 s";
  waiting.clear();
  // The silent ones are refused after their five seconds; then the daemon
  // serves again.
  std::string status;
  EXPECT_TRUE(wait_for(
      [&] {
        status = d.run({"daemon", "status"}).out;
        return status.starts_with("Daemon running");
      },
      30s))
      << status << log_text(d);
}

// The daemon closes a connection from another user before reading a byte,
// so the hello below may meet a closed socket: it is sent without SIGPIPE,
// which would otherwise end this test's process before its cleanup. The
// daemon is started through `daemon start`, so it holds none of this test's
// descriptors and ends with the test whatever the outcome. The other user
// runs a copy of the program in its own data home: the checkout may lie in
// folders that user cannot enter.
TEST(DaemonSocket, AClientOfAnotherUserGetsNotAByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a daemon as another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  DaemonSandbox d;
  // A data home the other user (nobody) owns.
  const std::filesystem::path home = std::filesystem::path("/tmp") / ("qh-other-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  const DaemonPaths paths = daemon_paths_in(home);
  struct Ending {
    DaemonPaths paths;
    std::filesystem::path home;
    ~Ending() {
      auto text = read_file_limited(paths.pid, 64);
      const pid_t pid = text.ok() ? static_cast<pid_t>(std::atol(text->c_str())) : 0;
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        EXPECT_TRUE(wait_for([&] { return !process_alive(pid); }, 10s));
      }
      std::filesystem::remove_all(home);
    }
  } ending{paths, home};

  const std::filesystem::path program = home / "bin" / "quillhart";
  std::filesystem::create_directories(program.parent_path());
  std::error_code copy_error;
  std::filesystem::copy_file(qh::test::quillhart_binary(), program, copy_error);
  if (copy_error) GTEST_SKIP() << "could not copy the program to " << program << ": " << copy_error.message();
  using std::filesystem::perms;
  const perms everyone_runs =
      perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec;
  std::filesystem::permissions(program.parent_path(), everyone_runs);
  std::filesystem::permissions(program, everyone_runs);
  auto as_nobody = [&](std::vector<std::string> args) {
    RunOptions o;
    o.program = "/usr/bin/setpriv";
    o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", program.string()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env["QUILLHART_HOME"] = home.string();
    o.cwd = home;
    return d.sb().run(o);
  };
  const RunResult probe = as_nobody({"--version"});
  if (probe.exit_code != 0) {
    GTEST_SKIP() << "user nobody cannot run a copy of the program at " << program << ": " << probe.err;
  }
  const RunResult started = as_nobody({"daemon", "start"});
  ASSERT_EQ(started.out, "Daemon started\n") << started.err;

  auto fd = unix_stream_connect(paths.socket);
  ASSERT_TRUE(fd.ok());
  const std::string hello =
      R"({"type":"hello","token":")" + *read_file_limited(paths.token, 4096) + R"(","version":2})" "\n";
  const ssize_t sent = ::send(fd->get(), hello.data(), hello.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(sent == static_cast<ssize_t>(hello.size()) || errno == EPIPE || errno == ECONNRESET)
      << std::strerror(errno);
  pollfd p{fd->get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  char byte = 0;
  EXPECT_LE(::read(fd->get(), &byte, 1), 0);  // closed (or reset), nothing written
}

}  // namespace
}  // namespace qh::test
