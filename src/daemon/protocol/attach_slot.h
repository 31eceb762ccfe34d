#pragma once
// The attach command's shared write side: the standard-input pump and the
// terminal-size watcher send their requests on whatever daemon connection is
// current, waiting a while when there is none (the command is reconnecting).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "core/unique_fd.h"
#include "daemon/protocol/request.h"
#include "platform/pty.h"

namespace qh {

// How long a request waits for a connection to be put in.
inline constexpr std::chrono::seconds kAttachSendWait{10};
// How often the watcher reads the terminal's size.
inline constexpr std::chrono::milliseconds kAttachSizePoll{250};

class AttachConnectionSlot {
 public:
  // Puts in the write side of a new connection, closing the one there.
  void put(UniqueFd fd);
  // Closes the current connection for good: every waiting and later send
  // fails at once.
  void close();
  // close(), but the connection is first ended in both directions, so that
  // the command's read on it sees the end at once; a connection put in later
  // is ended as it comes.
  void hang_up();
  // Writes one request on the current connection, waiting up to `wait` for
  // one; a failed write closes and empties the slot. Gives up at once when
  // `stop` is requested or the slot is closed. Whether it was written.
  bool send(const Request& request, std::stop_token stop = {}, std::chrono::milliseconds wait = kAttachSendWait);

 private:
  std::mutex mutex_;
  std::condition_variable_any filled_;
  UniqueFd fd_;
  bool closed_ = false;
  bool hung_up_ = false;
};

// The terminal-size watcher of one connection: `resize` with one row fewer
// (unless the terminal has no rows) and then the true size, so that the
// program redraws; then, every 250 ms, the size read from `terminal_fd`,
// sent when it changed. Ends as soon as `stop` is requested (a pause or a
// waiting send is cut short), when a send fails or when the size cannot be
// read.
void attach_watch_terminal_size(std::stop_token stop, std::string session_id,
                                std::shared_ptr<AttachConnectionSlot> slot, int terminal_fd,
                                platform::WindowSize size);

}  // namespace qh
