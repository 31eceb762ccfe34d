#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace qh {

// The decoded `quillhart steer` command line. `session` is a daemon session
// id and `id` a queued message id, both as typed: the steering queue checks
// their forms and the message text.
struct SteerCommand {
  struct Send {
    std::string session;
    std::string text;
    friend bool operator==(const Send&, const Send&) = default;
  };
  struct Deliver {
    std::string session;
    std::string id;
    bool retry_uncertain = false;
    friend bool operator==(const Deliver&, const Deliver&) = default;
  };
  // No session: every session's queue.
  struct Ls {
    std::optional<std::string> session;
    friend bool operator==(const Ls&, const Ls&) = default;
  };
  struct Cancel {
    std::string id;
    friend bool operator==(const Cancel&, const Cancel&) = default;
  };
  struct Edit {
    std::string id;
    std::string text;
    friend bool operator==(const Edit&, const Edit&) = default;
  };
  // `index` is the zero-based position within the session's queue after the move.
  struct Reorder {
    std::string session;
    std::string id;
    uint64_t index = 0;
    friend bool operator==(const Reorder&, const Reorder&) = default;
  };
  std::variant<Send, Deliver, Ls, Cancel, Edit, Reorder> value;
  friend bool operator==(const SteerCommand&, const SteerCommand&) = default;
};

}  // namespace qh
