#pragma once
// The serving half of the small test servers (the daemon stand-in, the
// loopback HTTP server): a thread that accepts connections on a listening
// socket one at a time and hands each to the server, reads that give up when
// the server is stopping, and connections held open unanswered until the end.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qh::test {

// A Unix stream socket listening at `path` (whatever was there before is
// removed first, so a stand-in started again replaces the one before). Throws
// when it cannot be made.
int listen_unix_socket(const std::filesystem::path& path);

class AcceptLoop {
 public:
  // Takes the listening socket. `serve` runs on the loop's thread, once per
  // accepted connection; it closes the connection or holds it.
  using Serve = std::function<void(AcceptLoop& loop, int conn)>;
  AcceptLoop(int listen_fd, Serve serve);
  // Wakes the thread, waits for it, and closes the listening socket and
  // every held connection.
  ~AcceptLoop();
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  // Reads from `conn` into `pending` until it holds `delimiter`. False when
  // the peer closed, nothing came within `wait`, or the loop is stopping.
  bool read_until(int conn, std::string& pending, std::string_view delimiter, std::chrono::milliseconds wait);

  // Reads from `conn` into `pending` until it holds at least `size` bytes;
  // false as read_until.
  bool read_at_least(int conn, std::string& pending, size_t size, std::chrono::milliseconds wait);

  // Writes all of `bytes` to `conn`. False when the peer went away or the
  // loop is stopping.
  bool write_all(int conn, std::string_view bytes);

  // Keeps `conn` open, unanswered, until the loop ends.
  void hold(int conn) { held_.push_back(conn); }

 private:
  void run();
  bool read_while(int conn, std::string& pending, const std::function<bool()>& more, std::chrono::milliseconds wait);

  int listen_fd_;
  int wake_[2] = {-1, -1};
  Serve serve_;
  std::vector<int> held_;  // touched by the loop's thread only, until it is joined
  std::thread thread_;
};

}  // namespace qh::test
