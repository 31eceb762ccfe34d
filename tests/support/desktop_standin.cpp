/*
 * Fakes the desktop application's control socket. Each connection reads one hello and checks its
 * token. It then replies, reads exactly one call, writes a scripted or echoed answer and closes.
 * read_line stores every line under mu_, either as parsed JSON or, for text that is not JSON, as a
 * JSON string holding the raw line. received() copies that list, and calls() keeps the entries
 * whose kind is "call".
 */
#include "support/desktop_standin.h"

#include <unistd.h>

#include <fstream>

namespace qh::test {

// The line feed is appended here, so a scripted Answer built from this helper needs nothing more.
std::string DesktopStandin::result_line(uint64_t id, const nlohmann::json& result) {
  return nlohmann::json{{"kind", "result"}, {"id", id}, {"result", result}}.dump() + "\n";
}

// id is taken as JSON so that error_line(nullptr, …) writes "id":null, which is how the token
// refusal is written.
std::string DesktopStandin::error_line(const nlohmann::json& id, std::string_view code, std::string_view message) {
  return nlohmann::json{{"kind", "error"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}}.dump() +
         "\n";
}

DesktopStandin::DesktopStandin(const std::filesystem::path& socket, const std::filesystem::path& token_file,
                               Options options)
    : options_(std::move(options)) {
  if (!token_file.empty()) {
    std::filesystem::create_directories(token_file.parent_path());
    std::ofstream(token_file) << options_.token << "\n";
  }
  loop_.emplace(listen_unix_socket(socket), [this](AcceptLoop& loop, int conn) { serve_connection(loop, conn); });
}

DesktopStandin::~DesktopStandin() { loop_.reset(); }

std::vector<nlohmann::json> DesktopStandin::received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

std::vector<nlohmann::json> DesktopStandin::calls() const {
  std::vector<nlohmann::json> calls;
  for (auto& line : received()) {
    if (line.is_object() && line.value("kind", "") == "call") calls.push_back(line);
  }
  return calls;
}

std::optional<std::string> DesktopStandin::read_line(AcceptLoop& loop, int conn, std::string& pending) {
  if (!loop.read_until(conn, pending, "\n", std::chrono::seconds(30))) return std::nullopt;
  const size_t lf = pending.find('\n');
  std::string line = pending.substr(0, lf);
  pending.erase(0, lf + 1);
  nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
  std::lock_guard<std::mutex> lock(mu_);
  received_.push_back(parsed.is_discarded() ? nlohmann::json(line) : parsed);
  return line;
}

void DesktopStandin::serve_connection(AcceptLoop& loop, int conn) {
  std::string pending;
  const auto hello_text = read_line(loop, conn, pending);
  if (!hello_text) return void(::close(conn));
  if (options_.hello_stall) return loop.hold(conn);
  if (options_.hello_close) return void(::close(conn));
  const auto hello = nlohmann::json::parse(*hello_text, nullptr, false);
  // A hello that is not an object, or whose token is missing or different, gets an unauthorized
  // error line followed by a close.
  if (!hello.is_object() || hello.value("token", "") != options_.token) {
    loop.write_all(conn, error_line(nullptr, "unauthorized", "bad token"));
    return void(::close(conn));
  }
  loop.write_all(conn, options_.hello_reply.value_or(R"({"kind":"ok"})") + "\n");
  const auto call_text = read_line(loop, conn, pending);
  if (!call_text) return void(::close(conn));
  const auto call = nlohmann::json::parse(*call_text, nullptr, false);
  std::optional<std::string> reply;
  if (options_.answer) {
    reply = options_.answer(call);
  } else {
    // The default reply echoes the call's method and params under the call's id; the id falls back
    // to 0 when it is missing.
    reply = result_line(call.value("id", 0u), {{"method", call.value("method", "")}, {"params", call["params"]}});
  }
  // An Answer that returns nothing leaves the call unanswered by handing the connection to the
  // loop.
  if (!reply) return loop.hold(conn);
  loop.write_all(conn, *reply);
  ::close(conn);
}

}  // namespace qh::test
