// Binding a local server's socket over whatever is at its path, the private
// socket directory, and the accept loop, all on real sockets.

#include "core/local_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "core/fd_io.h"
#include "core/socket_address.h"
#include "core/unix_socket.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A socket file nobody accepts on any more, as a server that died leaves.
void dead_socket(const fs::path& path) {
  auto bound = local_server_bind(path);
  ASSERT_TRUE(bound.ok()) << bound.error().to_string();
}

TEST(LocalServerBind, WhatIsAtThePathDecidesBetweenReplacingAndRefusing) {
  enum class Expect { Bound, Running, Refused };
  struct LocalServerCase {
    std::string name;
    std::function<void(const fs::path& sock, const fs::path& dir)> setup;
    Expect expect;
    std::string refused_text;  // after "refusing to replace <path>: "
    bool other_owner = false;
  };
  const std::vector<LocalServerCase> cases = {
      {"nothing", [](const fs::path&, const fs::path&) {}, Expect::Bound, ""},
      {"dead socket of ours", [](const fs::path& s, const fs::path&) { dead_socket(s); }, Expect::Bound, ""},
      {"regular file", [](const fs::path& s, const fs::path&) { std::ofstream(s) << "keep"; }, Expect::Refused,
       "it is a regular file"},
      {"directory", [](const fs::path& s, const fs::path&) { fs::create_directory(s); }, Expect::Refused,
       "it is a directory"},
      // Even a link to a dead socket of ours: the link is not followed.
      {"symbolic link",
       [](const fs::path& s, const fs::path& dir) {
         dead_socket(dir / "target.sock");
         fs::create_symlink(dir / "target.sock", s);
       },
       Expect::Refused, "it is a symbolic link"},
      {"named pipe", [](const fs::path& s, const fs::path&) { ASSERT_EQ(::mkfifo(s.c_str(), 0600), 0); },
       Expect::Refused, "it is a named pipe"},
      {"another user's dead socket", [](const fs::path& s, const fs::path&) { dead_socket(s); }, Expect::Refused,
       "it is a socket of another user", true},
  };
  for (const LocalServerCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path sock = tmp / "s.sock";
    c.setup(sock, tmp.path());
    const ino_t before = inode_of(sock);
    LocalBindOptions options;
    if (c.other_owner) options.owner = ::geteuid() + 1;
    auto bound = local_server_bind(sock, options);
    if (c.expect == Expect::Bound) {
      ASSERT_TRUE(bound.ok()) << bound.error().to_string();
      EXPECT_EQ(test::file_mode(sock), 0600u);
      auto client = unix_stream_connect(sock);
      ASSERT_TRUE(client.ok());
      EXPECT_TRUE(local_server_accept(bound->fd()).ok());
      continue;
    }
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(local_bind_refusal(bound.error()), LocalBindRefusal::NotOwnSocket);
    EXPECT_EQ(bound.error().to_string(), "refusing to replace " + sock.string() + ": " + c.refused_text);
    // Left exactly as it was.
    EXPECT_EQ(inode_of(sock), before);
    if (fs::is_regular_file(fs::symlink_status(sock))) {
      EXPECT_EQ(test::read_all(sock), "keep");
    }
  }
}

TEST(LocalServerBind, ALiveSocketIsLeftServingAndReported) {
  test::TempDir tmp;
  const fs::path sock = tmp / "s.sock";
  auto first = local_server_bind(sock);
  ASSERT_TRUE(first.ok());
  const ino_t before = inode_of(sock);

  auto second = local_server_bind(sock);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(local_bind_refusal(second.error()), LocalBindRefusal::ServerRunning);
  EXPECT_EQ(second.error().to_string(), "a server already listens on " + sock.string());
  EXPECT_EQ(inode_of(sock), before);

  // The first server still gets its connections, the probe's among them.
  auto client = unix_stream_connect(sock);
  ASSERT_TRUE(client.ok());
  ASSERT_EQ(::write(client->get(), "x", 1), 1);
  UniqueFd taken;
  for (;;) {
    auto accepted = local_server_accept(first->fd());
    ASSERT_TRUE(accepted.ok()) << accepted.error().to_string();
    char c = 0;
    if (::recv(accepted->socket.get(), &c, 1, MSG_DONTWAIT) == 1) {
      EXPECT_EQ(c, 'x');
      break;
    }
  }
}

TEST(LocalServerBind, ACallersRefusalTextReplacesTheModulesOwn) {
  test::TempDir tmp;
  const fs::path sock = tmp.write("s.sock", "keep");
  LocalBindOptions options;
  options.refused_message = "Refusing to replace an unsafe endpoint";
  auto bound = local_server_bind(sock, options);
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error().to_string(), "Refusing to replace an unsafe endpoint");
  EXPECT_EQ(test::read_all(sock), "keep");
}

TEST(LocalServerBind, TheListenerIsCloseOnExecAndNonBlockingAndAnOverlongPathMakesNothing) {
  test::TempDir tmp;
  auto listener = local_server_bind(tmp / "l.sock");
  ASSERT_TRUE(listener.ok());
  EXPECT_NE(::fcntl(listener->fd(), F_GETFD) & FD_CLOEXEC, 0);
  auto none = local_server_accept(listener->fd());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().os_error(), EAGAIN);

  auto client = unix_stream_connect(tmp / "l.sock");
  ASSERT_TRUE(client.ok());
  auto accepted = local_server_accept(listener->fd());
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(accepted->peer, std::nullopt);
  EXPECT_NE(::fcntl(accepted->socket.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(accepted->socket.get(), F_GETFL) & O_NONBLOCK, 0);

  const fs::path too_long = tmp / std::string(120, 'x');
  auto refused = local_server_bind(too_long);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().os_error(), ENAMETOOLONG);
  EXPECT_FALSE(fs::exists(too_long));
}

// The file system may hand the successor's socket file the number the old
// one had, so the number alone does not tell them apart.
TEST(LocalServerBind, RemovingTheSocketFileSparesASuccessorsSocket) {
  test::TempDir tmp;
  const fs::path sock = tmp / "s.sock";
  auto first = local_server_bind(sock);
  ASSERT_TRUE(first.ok());
  first->close();
  // A successor replaced the dead socket.
  auto second = local_server_bind(sock);
  ASSERT_TRUE(second.ok());
  first->remove_socket_file();
  EXPECT_TRUE(unix_stream_connect(sock).ok());
  second->remove_socket_file();
  EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
}

TEST(LocalSocketDir, MustBeAPrivateDirectoryOfTheOwner) {
  test::TempDir tmp;
  const fs::path dir = tmp / "sockets";
  ASSERT_TRUE(local_socket_dir_ensure(dir, ::geteuid()).ok());
  EXPECT_EQ(test::file_mode(dir), 0700u);
  // Somebody else's, as far as the check knows.
  auto other = local_socket_dir_ensure(dir, ::geteuid() + 1);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().to_string(), dir.string() + " must be a private directory owned by this user");
  auto worded = local_socket_dir_ensure(dir, ::geteuid() + 1, "Socket directory refused");
  ASSERT_FALSE(worded.ok());
  EXPECT_EQ(worded.error().to_string(), "Socket directory refused");
}

// The usual directory is kept when it is absent or the owner's own (even
// while refused, so that server and clients never part); another user's
// thing in its place is passed over for the first private fallback that
// fits. Another user's things can only be made as root.
TEST(LocalSocketDir, ChoiceKeepsTheOwnDirectoryAndPassesOverAnotherUsers) {
  enum class Preferred { Absent, Own, OwnOpen, ForeignDir, ForeignFile };
  const std::string long_name(40, 'l');
  struct Case {
    const char* name;
    Preferred preferred;
    std::vector<std::string> fallbacks;    // below the temporary directory
    std::string chosen;                    // empty: the preferred one's refusal
    std::vector<std::string> passed_over;  // in the order they were told
  };
  const std::vector<Case> cases = {
      {"absent is made", Preferred::Absent, {"run"}, "pref", {}},
      {"own is kept", Preferred::Own, {"run"}, "pref", {}},
      {"own but open is refused, not left", Preferred::OwnOpen, {"run"}, "", {}},
      {"another user's directory", Preferred::ForeignDir, {"run"}, "run", {"pref"}},
      {"another user's file", Preferred::ForeignFile, {"run"}, "run", {"pref"}},
      {"unfit fallbacks are passed over in order",
       Preferred::ForeignDir,
       {long_name, "missing/run", "theirs", "run", "spare"},
       "run",
       {"pref", long_name, "missing/run", "theirs"}},
      {"no fallback serves", Preferred::ForeignDir, {"missing/run", "theirs"}, "",
       {"pref", "missing/run", "theirs"}},
  };
  const uid_t me = ::geteuid();
  const uid_t other = 65534;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool foreign = c.preferred == Preferred::ForeignDir || c.preferred == Preferred::ForeignFile;
    if (foreign && me != 0) continue;
    test::TempDir tmp;
    const fs::path pref = tmp / "pref";
    if (c.preferred == Preferred::Own || c.preferred == Preferred::OwnOpen || c.preferred == Preferred::ForeignDir) {
      ASSERT_TRUE(fs::create_directory(pref));
      ASSERT_EQ(::chmod(pref.c_str(), c.preferred == Preferred::OwnOpen ? 0755 : 0700), 0);
    }
    if (c.preferred == Preferred::ForeignFile) tmp.write("pref", "x");
    if (foreign) {
      ASSERT_EQ(::chown(pref.c_str(), other, other), 0);
      ASSERT_TRUE(fs::create_directory(tmp / "theirs"));
      ASSERT_EQ(::chmod((tmp / "theirs").c_str(), 0700), 0);
      ASSERT_EQ(::chown((tmp / "theirs").c_str(), other, other), 0);
    }
    LocalSocketDirChoice choice;
    choice.preferred = pref;
    for (const auto& f : c.fallbacks) choice.fallbacks.push_back(tmp / f);
    choice.max_length = (tmp / "missing/run").native().size();
    choice.owner = me;
    choice.refused_message = "Socket directory refused";
    std::vector<std::string> passed;
    choice.passed_over = [&](const fs::path& dir, const AppError&) {
      passed.push_back(dir.lexically_relative(tmp.path()).string());
    };

    auto chosen = local_socket_dir_choose(choice);
    EXPECT_EQ(passed, c.passed_over);
    if (c.chosen.empty()) {
      ASSERT_FALSE(chosen.ok()) << chosen.value();
      EXPECT_EQ(chosen.error().to_string(), "Socket directory refused");
      EXPECT_FALSE(fs::exists(tmp / "run"));
      continue;
    }
    ASSERT_TRUE(chosen.ok()) << chosen.error().to_string();
    EXPECT_EQ(chosen.value(), tmp / c.chosen);
    struct stat st {};
    ASSERT_EQ(::lstat(chosen.value().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, me);
    // Nothing beyond the choice is made.
    if (c.chosen == "pref") {
      EXPECT_FALSE(fs::exists(tmp / "run"));
    }
    EXPECT_FALSE(fs::exists(tmp / "spare"));
    EXPECT_FALSE(fs::exists(tmp / long_name));
  }
  if (me != 0) GTEST_SKIP() << "another user's directory can only be made as root; those cases did not run";
}

// A loop on its own thread over a real listener, serving each connection
// inline by writing one line to it.
class LoopFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = local_server_bind(tmp_ / "loop.sock");
    ASSERT_TRUE(bound.ok());
    listener_ = std::move(bound).value();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    stop_read_ = UniqueFd(fds[0]);
    stop_write_ = UniqueFd(fds[1]);
  }
  void TearDown() override {
    if (!ended_) (void)stop();
  }

  void run(AcceptLoopHooks hooks, AcceptLoopOptions options = {}) {
    options.stop_fd = stop_read_.get();
    thread_ = std::thread([this, hooks, options] { result_ = local_server_accept_loop(listener_.fd(), options, hooks); });
  }
  Status stop() {
    (void)::write(stop_write_.get(), "x", 1);
    if (thread_.joinable()) thread_.join();
    ended_ = true;
    return result_;
  }
  Status join() {
    thread_.join();
    ended_ = true;
    return result_;
  }
  // Connects and reads what the server wrote until it closed.
  std::string exchange() {
    auto fd = unix_stream_connect(tmp_ / "loop.sock");
    EXPECT_TRUE(fd.ok());
    if (!fd.ok()) return "";
    auto text = read_up_to(fd->get(), 4096);
    return text.ok() ? *text : "";
  }

  test::TempDir tmp_;
  LocalListener listener_;
  UniqueFd stop_read_;
  UniqueFd stop_write_;
  std::thread thread_;
  Status result_ = ok_status();
  bool ended_ = false;
};

TEST_F(LoopFixture, ServesEachConnectionUntilTheStopDescriptorFires) {
  int served = 0;
  run({.check = {}, .serve = [&](AcceptedConnection conn) {
         ++served;
         return write_all(conn.socket.get(), "hello " + std::to_string(served) + "\n");
       }});
  EXPECT_EQ(exchange(), "hello 1\n");
  EXPECT_EQ(exchange(), "hello 2\n");
  EXPECT_TRUE(stop().ok());
}

TEST_F(LoopFixture, AServingErrorEndsTheLoopWithIt) {
  run({.check = {}, .serve = [](AcceptedConnection) -> Status { return AppError("could not serve"); }});
  EXPECT_EQ(exchange(), "");
  const Status ended = join();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().to_string(), "could not serve");
}

// The daemon's way to stop: raise a flag, then wake the loop with a
// connection, which must not be served.
TEST_F(LoopFixture, AConnectionAcceptedOnceTheCheckSaysEndIsNotServed) {
  std::atomic<bool> ending{false};
  std::atomic<int> served{0};
  AcceptLoopHooks hooks;
  hooks.check = [&]() -> std::optional<Status> {
    if (ending.load()) return Status(AppError("ended by the check"));
    return std::nullopt;
  };
  hooks.serve = [&](AcceptedConnection) {
    ++served;
    return ok_status();
  };
  run(hooks);
  EXPECT_EQ(exchange(), "");
  ending.store(true);
  // The loop may see the flag before it takes this connection or after; the
  // connection is never served either way. One left waiting in the backlog
  // ends with the listener.
  auto waker = unix_stream_connect(tmp_ / "loop.sock");
  ASSERT_TRUE(waker.ok());
  const Status ended = join();
  listener_ = LocalListener();
  auto text = read_up_to(waker->get(), 4096);
  EXPECT_EQ(text.ok() ? *text : "", "");
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().to_string(), "ended by the check");
  EXPECT_EQ(served.load(), 1);
}

// Clients already connected when the stop comes are still in the backlog:
// served up to the loop's bound, the rest dropped as the listener closes,
// and the loop never waits for more.
TEST_F(LoopFixture, AStopServesWhatIsPendingUpToTheBound) {
  struct Case {
    size_t bound;
    size_t served;
  };
  for (const Case c : {Case{0, 0}, Case{2, 2}, Case{8, 3}}) {
    SCOPED_TRACE("bound " + std::to_string(c.bound));
    if (!listener_.path().empty()) listener_.remove_socket_file();
    auto bound = local_server_bind(tmp_ / "loop.sock");
    ASSERT_TRUE(bound.ok()) << bound.error().to_string();
    listener_ = std::move(bound).value();
    std::vector<UniqueFd> clients;
    for (int i = 0; i < 3; ++i) {
      auto fd = unix_stream_connect(tmp_ / "loop.sock");
      ASSERT_TRUE(fd.ok()) << fd.error().to_string();
      clients.push_back(std::move(fd).value());
    }
    ASSERT_EQ(::write(stop_write_.get(), "x", 1), 1);
    size_t served = 0;
    AcceptLoopOptions options;
    options.serve_pending_on_stop = c.bound;
    run({.check = {}, .serve = [&](AcceptedConnection conn) {
           ++served;
           return write_all(conn.socket.get(), "hello " + std::to_string(served) + "\n");
         }},
        options);
    EXPECT_TRUE(join().ok());
    listener_.close();
    EXPECT_EQ(served, c.served);
    for (size_t i = 0; i < clients.size(); ++i) {
      auto text = read_up_to(clients[i].get(), 4096);
      EXPECT_EQ(text.ok() ? *text : "", i < c.served ? "hello " + std::to_string(i + 1) + "\n" : "") << i;
    }
    // The stop byte is taken back for the next case.
    char byte = 0;
    ASSERT_EQ(::read(stop_read_.get(), &byte, 1), 1);
  }
}

// The same loop over a TCP listener, as the HTTP server runs it: each
// connection comes with its peer's address, which is the client's own end.
TEST(LocalServerTcp, TheLoopHandsEachConnectionItsPeersAddress) {
  auto listener = tcp_server_listen(parse_socket_address("127.0.0.1:0").value(), 8);
  ASSERT_TRUE(listener.ok()) << listener.error().to_string();
  EXPECT_NE(::fcntl(listener->get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(listener->get(), F_GETFL) & O_NONBLOCK, 0);
  auto local = socket_local_address(listener->get());
  ASSERT_TRUE(local.ok()) << local.error().to_string();
  EXPECT_NE(local->port, 0);
  // The port is taken while this listener holds it.
  auto again = tcp_server_listen(*local, 8);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().os_error(), EADDRINUSE);

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd stop_read(fds[0]);
  UniqueFd stop_write(fds[1]);
  std::vector<std::optional<SocketAddress>> peers;
  Status ended = ok_status();
  std::thread loop([&] {
    AcceptLoopOptions options;
    options.stop_fd = stop_read.get();
    AcceptLoopHooks hooks;
    hooks.serve = [&](AcceptedConnection conn) {
      peers.push_back(conn.peer);
      return write_all(conn.socket.get(), "hello\n");
    };
    ended = local_server_accept_loop(listener->get(), options, hooks);
  });
  std::vector<SocketAddress> clients;
  for (int i = 0; i < 2; ++i) {
    auto client = tcp_connect_within(*local, std::chrono::seconds(10));
    if (!client.ok()) {
      ADD_FAILURE() << client.error().to_string();
      break;
    }
    auto text = read_up_to(client->get(), 4096);
    EXPECT_EQ(text.ok() ? *text : "", "hello\n");
    clients.push_back(socket_local_address(client->get()).value());
  }
  EXPECT_EQ(::write(stop_write.get(), "x", 1), 1);
  loop.join();
  EXPECT_TRUE(ended.ok());
  ASSERT_EQ(peers.size(), 2u);
  for (size_t i = 0; i < peers.size(); ++i) EXPECT_EQ(peers[i], clients[i]);
}

}  // namespace
}  // namespace qh
