/*
 * Serves a fake session daemon on a real Unix socket for client tests. The constructor writes the
 * token file and then starts an AcceptLoop whose handler is serve_connection. Each connection
 * passes the handshake, shaped by the hello options, and then loops over read_line and answer. The
 * loop ends when a line fails to come, or when answer holds or closes the connection. read_line
 * records every request's type, and answer records every sendInput's bytes, both under mu_. The
 * test thread can therefore read requests() and inputs() while the loop thread is still serving.
 */
#include "support/daemon_standin.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "core/hash.h"
#include "daemon/protocol/request.h"
#include "daemon/protocol/response.h"

namespace qh::test {

namespace {

// Takes the line by value so the line feed can be appended in place. The whole line goes out in
// one write call, and its result is discarded.
void write_line(int conn, std::string line) {
  line.push_back('\n');
  (void)!::write(conn, line.data(), line.size());
}

// Throws instead of returning an error, because every caller needs finished text to write. The
// exception message carries the serializer's own error text.
std::string json_of(const Response& response) {
  auto text = response_to_json(response);
  if (!text.ok()) throw std::runtime_error("response_to_json: " + text.error().to_string());
  return *text;
}

}  // namespace

// Only id, target, cwd, created_at and state are filled in. created_at is a fixed constant, so two
// listings built from the same arguments compare equal.
SessionInfo daemon_session(std::string id, std::optional<AgentKind> agent, std::filesystem::path cwd,
                           SessionState state) {
  SessionInfo info;
  info.id = std::move(id);
  info.target = TerminalTarget{agent};
  info.cwd = std::move(cwd);
  info.created_at = 1'700'000'000;
  info.state = std::move(state);
  return info;
}

// The folder and the token file are written before the loop starts listening. A client that finds
// the socket can therefore already read the token.
DaemonStandin::DaemonStandin(const DaemonPaths& paths, Options options)
    : options_(std::move(options)), socket_(paths.socket) {
  std::filesystem::create_directories(paths.dir);
  std::ofstream(paths.token) << options_.token;
  loop_.emplace(listen_unix_socket(paths.socket), [this](AcceptLoop& loop, int conn) { serve_connection(loop, conn); });
}

// Stops serving before options_ and the recorded vectors go away, even though loop_ is already the
// last member and so is destroyed first.
DaemonStandin::~DaemonStandin() { loop_.reset(); }

std::vector<std::string> DaemonStandin::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<std::string> DaemonStandin::inputs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return inputs_;
}

void DaemonStandin::record(const std::string& type) {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.push_back(type);
}

// read_until waits up to 30 seconds for a line feed to reach pending. The returned line keeps its
// line feed, and any bytes after it stay in pending for the next call. A line that does not parse
// as a request is recorded as "?".
std::optional<std::string> DaemonStandin::read_line(AcceptLoop& loop, int conn, std::string& pending) {
  if (!loop.read_until(conn, pending, "\n", std::chrono::seconds(30))) return std::nullopt;
  const size_t lf = pending.find('\n');
  std::string line = pending.substr(0, lf + 1);
  pending.erase(0, lf + 1);
  auto request = deserialize_daemon_request(line);
  record(request.ok() ? std::string(request_type_name(*request)) : std::string("?"));
  return line;
}

// Parses the line a second time, because read_line only kept its type. True means the caller reads
// the next line. False means conn is held or closed and must not be touched again.
bool DaemonStandin::answer(AcceptLoop& loop, int conn, const std::string& line) {
  auto request = deserialize_daemon_request(line);
  if (!request.ok()) {
    ::close(conn);
    return false;
  }
  if (std::holds_alternative<request::List>(*request)) {
    switch (options_.list) {
      // Nothing is written: the loop takes over the connection, and the client is left waiting for
      // a reply.
      case ListReply::Stall: loop.hold(conn); return false;
      case ListReply::Sessions: write_line(conn, json_of(response::Sessions{options_.sessions})); break;
      case ListReply::Error: write_line(conn, json_of(response::Error{"list refused"})); break;
      case ListReply::Ok: write_line(conn, json_of(response::Ok{})); break;
    }
    return true;
  }
  if (const auto* resolve = std::get_if<request::ResolveBinding>(&*request)) {
    if (options_.binding) {
      write_line(conn, json_of(response::Binding{*options_.binding}));
    } else {
      write_line(conn, json_of(response::Error{"no daemon session " + resolve->session_id}));
    }
    return true;
  }
  if (const auto* input = std::get_if<request::SendInput>(&*request)) {
    // Data that is not valid base64 is stored as "?", so inputs() still holds one entry per
    // sendInput, in arrival order.
    auto bytes = base64_decode(input->data);
    {
      std::lock_guard<std::mutex> lock(mu_);
      inputs_.push_back(bytes.ok() ? *bytes : std::string("?"));
    }
    switch (options_.input) {
      case InputReply::Stall: loop.hold(conn); return false;
      case InputReply::Ok: write_line(conn, json_of(response::Ok{})); break;
      case InputReply::Error: write_line(conn, json_of(response::Error{"input refused"})); break;
    }
    return true;
  }
  if (std::holds_alternative<request::Attach>(*request)) {
    // The scripted lines, then the connection ends.
    for (const auto& reply : options_.attach_reply) write_line(conn, reply);
    ::close(conn);
    return false;
  }
  if (std::holds_alternative<request::Shutdown>(*request)) {
    // Says yes, and goes on serving: a daemon that does not stop.
    if (options_.shutdown_removes_socket) std::filesystem::remove(socket_);
    write_line(conn, json_of(response::Ok{}));
    return true;
  }
  write_line(conn, json_of(response::Error{"unsupported request"}));
  return true;
}

void DaemonStandin::serve_connection(AcceptLoop& loop, int conn) {
  std::string pending;
  // Unread mode never reads the hello. The poll waits up to 30 seconds for it to arrive, so the
  // close happens with bytes still queued.
  if (options_.hello_hang_up == HelloHangUp::Unread) {
    // Bytes left unread make the close a reset for the peer.
    struct pollfd arrived {conn, POLLIN, 0};
    (void)::poll(&arrived, 1, 30'000);
    return void(::close(conn));
  }
  // AfterReading and InsideReply both need the hello to be read first. A hello that never comes
  // closes the connection here, whatever mode is set.
  if (!read_line(loop, conn, pending)) return void(::close(conn));
  if (options_.hello_stall) return loop.hold(conn);
  // Sends the first 10 bytes of a reply with no line feed, so the client sees a line cut off by
  // the close.
  if (options_.hello_hang_up == HelloHangUp::InsideReply) (void)!::write(conn, "{\"type\":\"o", 10);
  if (options_.hello_hang_up != HelloHangUp::Never) return void(::close(conn));
  // A custom hello_reply is sent exactly as given, with only a line feed added. Without one, the
  // reply is a serialized ok.
  write_line(conn, options_.hello_reply.value_or(json_of(response::Ok{})));
  for (;;) {
    auto line = read_line(loop, conn, pending);
    if (!line) return void(::close(conn));
    if (!answer(loop, conn, *line)) return;
  }
}

}  // namespace qh::test
