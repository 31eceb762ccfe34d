#pragma once
// The "/switch <agent>" command typed into a supervised agent: the line the
// user is typing, tracked byte by byte, and what an Enter at its end means.

#include <optional>
#include <string>
#include <string_view>

#include "adapters/agent_kind.h"

namespace qh {

// The terminal's kill-line character (Ctrl-U): erases what was typed on the line.
inline constexpr unsigned char kKillLineByte = 0x15;

// What the input relay tells the supervised run loop.
struct SupervisorInput {
  enum class Kind { Switch, Notice, Closed };
  Kind kind = Kind::Closed;
  AgentKind agent = AgentKind::Claude;  // Switch
  std::string text;                     // Notice

  static SupervisorInput switch_to(AgentKind a) { return {Kind::Switch, a, {}}; }
  static SupervisorInput notice(std::string t) { return {Kind::Notice, AgentKind::Claude, std::move(t)}; }
  static SupervisorInput closed() { return {Kind::Closed, AgentKind::Claude, {}}; }
  bool operator==(const SupervisorInput&) const = default;
};

// The line typed since the last Enter and whether it reads as a switch
// command so far. Printable bytes are kept; Backspace and Delete take the
// last one back; Ctrl-U empties the line; any other byte leaves the line and
// clears the flag until the next printable byte.
class SwitchLine {
 public:
  // Every byte but an Enter (CR or LF).
  void feed(unsigned char byte);
  // An Enter: the event it stands for when the line is a switch command
  // (the Enter is then held back from the agent), or nothing for an ordinary
  // line. The line starts afresh either way.
  std::optional<SupervisorInput> enter();

  const std::string& buffer() const { return buffer_; }
  bool flagged() const { return flag_; }

 private:
  std::string buffer_;
  bool flag_ = false;
};

// The event for the text of a flagged line: usage, too many words, a parsed
// agent or the parser's error; nothing when its first word is not exactly
// "/switch".
std::optional<SupervisorInput> parse_switch_line(std::string_view line);

constexpr bool is_enter_byte(unsigned char b) { return b == '\r' || b == '\n'; }

}  // namespace qh
