/*
 * Starts the program's mcp serve command in a sandbox and learns its port from its startup log,
 * and gives tests raw HTTP helpers: connect, send, read until the peer closes or time runs out,
 * and split the answer into status, headers and body. mcp_post builds a POST to /mcp, and
 * create_api_key runs the admin command and cuts the key from its output. ServeProcess forwards
 * process control and log access to the LoggedChild it owns.
 */
#include "support/http_serve.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "core/socket_address.h"
#include "core/text.h"
#include "core/unix_socket.h"
#include "process_group/child_command.h"
#include "support/logged_child.h"

namespace qh::test {

namespace {
constexpr std::string_view kStartupPrefix = "quillhart mcp serve on http://";
}

ServeProcess::ServeProcess(const Sandbox& sb, std::vector<std::string> serve_args,
                           std::map<std::string, std::string> env, std::vector<std::string> mcp_args) {
  std::vector<std::string> args = {"mcp"};
  args.insert(args.end(), mcp_args.begin(), mcp_args.end());
  args.push_back("serve");
  // Binding port 0 on loopback lets the kernel pick a free port, unless the test passed its own
  // --bind.
  if (std::find(serve_args.begin(), serve_args.end(), "--bind") == serve_args.end()) {
    args.insert(args.end(), {"--bind", "127.0.0.1:0"});
  }
  args.insert(args.end(), serve_args.begin(), serve_args.end());
  ChildCommand cmd = sb.command(args);
  for (const auto& [name, value] : env) cmd.env_set(name, value);
  child_ = std::make_unique<LoggedChild>(cmd, "mcp serve");
  // Startup counts as done once the log mentions " workers=" or the child's output closes; either
  // way the log is then searched for the address.
  child_->wait([](const std::string& log, bool closed) { return closed || log.find(" workers=") != std::string::npos; },
               std::chrono::seconds(30));
  const std::string said = child_->log();
  const size_t at = said.find(kStartupPrefix);
  // A missing address means the server did not come up, so the child is stopped before throwing
  // with its log.
  if (at == std::string::npos) {
    child_->stop();
    throw std::runtime_error("mcp serve did not start: " + said);
  }
  const size_t path = said.find("/mcp ", at);
  const size_t colon = said.rfind(':', path);
  port_ = static_cast<uint16_t>(std::stoul(said.substr(colon + 1, path - colon - 1)));
}

ServeProcess::~ServeProcess() = default;

pid_t ServeProcess::pid() const { return child_->pid(); }

std::string ServeProcess::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string ServeProcess::err() const { return child_->log(); }

void ServeProcess::signal(int sig) const { child_->signal(sig); }

std::optional<int> ServeProcess::wait_exit(std::chrono::milliseconds limit) { return child_->wait_exit(limit); }

bool ServeProcess::wait_err(const std::string& text, size_t times, std::chrono::milliseconds limit) const {
  return child_->wait(
      [&](const std::string& log, bool) {
        size_t found = 0;
        // Each search starts one past the last hit, so occurrences may overlap: "aa" in "aaa"
        // counts 2.
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
        return found >= times;
      },
      limit);
}

std::optional<std::string> HttpAnswer::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    // Names compare without regard to ASCII case; the first matching header wins.
    if (ascii_lower(n) == ascii_lower(name)) return v;
  }
  return std::nullopt;
}

HttpAnswer parse_http_answer(std::string raw) {
  HttpAnswer answer;
  answer.raw = std::move(raw);
  const size_t end = answer.raw.find("\r\n\r\n");
  // Without a blank line ending the head, only raw is filled and status and headers keep their
  // defaults.
  if (end == std::string::npos) return answer;
  const std::string head = answer.raw.substr(0, end);
  answer.body = answer.raw.substr(end + 4);
  size_t line_start = 0;
  bool first = true;
  while (line_start <= head.size()) {
    size_t line_end = head.find("\r\n", line_start);
    if (line_end == std::string::npos) line_end = head.size();
    const std::string line = head.substr(line_start, line_end - line_start);
    if (first) {
      // The code is the three characters after "HTTP/1.1 ", e.g. "HTTP/1.1 404 Not Found" gives
      // 404; a shorter line leaves the status as it was.
      if (line.size() >= 12) answer.status = std::stoi(line.substr(9, 3));
      first = false;
    } else {
      const size_t colon = line.find(": ");
      if (colon != std::string::npos) answer.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    // Stepping past CRLF from the last line, which ends at head.size(), takes line_start past the
    // size and ends the loop.
    line_start = line_end + 2;
  }
  return answer;
}

UniqueFd http_connect(uint16_t port, const std::string& host) {
  // The host is parsed with a port 0 only to get its address form; the real port is set
  // afterwards.
  SocketAddress address = parse_socket_address(host + ":0").value();
  address.port = port;
  auto fd = tcp_connect_within(address, std::chrono::seconds(30));
  if (!fd.ok()) throw std::runtime_error("cannot connect: " + fd.error().to_string());
  return std::move(fd).value();
}

HttpAnswer http_read_answer(int fd, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string raw;
  char buf[8192];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Reading stops at the deadline, a poll timeout or error, or the end of the stream, so a
    // server that keeps the connection open costs the whole limit.
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  return parse_http_answer(std::move(raw));
}

HttpAnswer http_exchange(uint16_t port, const std::string& request, const std::string& host) {
  UniqueFd fd = http_connect(port, host);
  const auto sent = socket_send_all(fd.get(), request);
  if (!sent.ok()) throw std::runtime_error("cannot send: " + sent.error().to_string());
  return http_read_answer(fd.get());
}

std::string mcp_post(const std::string& body, const std::optional<std::string>& token,
                     const std::vector<std::string>& extra_headers) {
  std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  if (token) request += "Authorization: Bearer " + *token + "\r\n";
  for (const auto& line : extra_headers) request += line + "\r\n";
  // Content-Length is the byte count of body and comes after any extra headers.
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return request;
}

std::string create_api_key(const Sandbox& sb, const std::vector<std::string>& args) {
  std::vector<std::string> full = {"admin", "key", "create"};
  full.insert(full.end(), args.begin(), args.end());
  const auto made = sb.run(full);
  const size_t at = made.out.find("qhk_");
  if (made.exit_code != 0 || at == std::string::npos) throw std::runtime_error("key create failed: " + made.err);
  // The key is taken as the 84 characters starting at its qhk_ prefix.
  return made.out.substr(at, 84);
}

}  // namespace qh::test
