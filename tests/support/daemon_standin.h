#pragma once
// A stand-in for the session daemon on a real Unix socket, for tests of its
// clients: it writes the token file, answers `hello`, and then each request
// of the connection: `list` with fixed sessions, an error, or not at all;
// `resolveBinding` with a fixed binding or an unknown-session error;
// `sendInput` with `ok`, an error, or not at all, keeping the bytes it got;
// `shutdown` with `ok` (and it goes on serving); `attach` with scripted
// lines, after which it closes the connection.
// Serves one connection at a time on a thread of the test process;
// everything ends with the object.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/protocol/daemon_paths.h"
#include "daemon/protocol/provider_binding.h"
#include "daemon/protocol/session_types.h"
#include "support/accept_loop.h"

namespace qh::test {

class DaemonStandin {
 public:
  enum class ListReply {
    Sessions,  // `sessions` with the given list
    Stall,     // reads the request and never answers
    Error,     // `error` "list refused"
    Ok,        // `ok`, a reply of the wrong kind
  };

  enum class InputReply {
    Ok,     // `ok`
    Stall,  // reads the request and never answers
    Error,  // `error` "input refused"
  };

  // How the stand-in hangs up on the handshake instead of answering it.
  enum class HelloHangUp {
    Never,
    Unread,        // once the hello has come, closes with it unread (a reset)
    AfterReading,  // reads the hello, then closes (the end of the stream)
    InsideReply,   // reads the hello, sends half a line, then closes
  };

  struct Options {
    std::string token = "standin-token";
    std::vector<SessionInfo> sessions;
    ListReply list = ListReply::Sessions;
    // A raw line (without line feed) sent instead of the handshake's `ok`.
    std::optional<std::string> hello_reply;
    bool hello_stall = false;  // never answer the handshake
  HelloHangUp hello_hang_up = HelloHangUp::Never;
    // The binding `resolveBinding` answers with; none: an unknown session.
    std::optional<ProviderSessionBindingSnapshot> binding;
    InputReply input = InputReply::Ok;
    // Raw lines (without line feeds) that answer `attach`.
    std::vector<std::string> attach_reply;
    // `shutdown` removes the socket before its `ok`, as a daemon does first
    // on its way out, and the stand-in stays there, token and all: a daemon
    // slowed between its last steps.
    bool shutdown_removes_socket = false;
  };

  DaemonStandin(const DaemonPaths& paths, Options options);
  ~DaemonStandin();
  DaemonStandin(const DaemonStandin&) = delete;
  DaemonStandin& operator=(const DaemonStandin&) = delete;

  // The types of the requests received so far ("hello", "list", ...), or
  // "?" for a line that is not a request.
  std::vector<std::string> requests() const;
  // The decoded bytes of every `sendInput` received, in order.
  std::vector<std::string> inputs() const;

 private:
  void serve_connection(AcceptLoop& loop, int conn);
  // One line from the connection; nothing when it closed, the stand-in is
  // stopping, or the line never came.
  std::optional<std::string> read_line(AcceptLoop& loop, int conn, std::string& pending);
  void record(const std::string& type);
  // Answers one request; false when the connection is held or was closed.
  bool answer(AcceptLoop& loop, int conn, const std::string& line);

  Options options_;
  std::filesystem::path socket_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::string> inputs_;
  std::optional<AcceptLoop> loop_;  // last: it ends before what it serves with
};

// A running agent session in `cwd`, as the daemon lists it.
SessionInfo daemon_session(std::string id, std::optional<AgentKind> agent, std::filesystem::path cwd,
                           SessionState state = SessionState::running());

}  // namespace qh::test
