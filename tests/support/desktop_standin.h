#pragma once
// A stand-in for the desktop application's control socket on a real Unix
// socket: it writes the token file, checks the token of each hello, and
// answers each call with whatever the test scripts (a result, an error, a
// reply of the wrong id, silence, a line cut off by a close, an oversized
// line). One connection at a time on a thread of the test process;
// everything ends with the object.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/accept_loop.h"

namespace qh::test {

class DesktopStandin {
 public:
  // The bytes written in answer to a call, sent exactly as given (a line
  // feed only when the text has one), after which the connection is closed;
  // nothing: the call is never answered.
  using Answer = std::function<std::optional<std::string>(const nlohmann::json& call)>;

  struct Options {
    std::string token = "desktop-token";
    // The line (without line feed) answering an accepted hello; default ok.
    std::optional<std::string> hello_reply;
    bool hello_stall = false;  // never answer the hello
    bool hello_close = false;  // close without a byte on the hello
    // Default: {"kind":"result","id":<id>,"result":{"method":…,"params":…}}.
    Answer answer;
  };

  // Listens on `socket`; writes `token_file` unless it is empty.
  DesktopStandin(const std::filesystem::path& socket, const std::filesystem::path& token_file, Options options);
  ~DesktopStandin();
  DesktopStandin(const DesktopStandin&) = delete;
  DesktopStandin& operator=(const DesktopStandin&) = delete;

  // Every line received, parsed (a string holding the raw line when it is
  // not JSON), in order.
  std::vector<nlohmann::json> received() const;
  // The calls received (kind "call"), in order.
  std::vector<nlohmann::json> calls() const;

  // A reply line of kind result for the call's id.
  static std::string result_line(uint64_t id, const nlohmann::json& result);
  // A reply line of kind error.
  static std::string error_line(const nlohmann::json& id, std::string_view code, std::string_view message);

 private:
  void serve_connection(AcceptLoop& loop, int conn);
  std::optional<std::string> read_line(AcceptLoop& loop, int conn, std::string& pending);

  Options options_;
  mutable std::mutex mu_;
  std::vector<nlohmann::json> received_;
  std::optional<AcceptLoop> loop_;  // last: it ends before what it serves with
};

}  // namespace qh::test
