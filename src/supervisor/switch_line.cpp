/*
 * Recognises a typed "/switch" line as it is entered. feed keeps a buffer plus a flag recording
 * whether the text can still become, or already starts with, "/switch". enter turns a flagged
 * buffer into an event via parse_switch_line and resets both.
 */
#include "supervisor/switch_line.h"

#include <vector>

#include "core/text.h"

namespace qh {

namespace {

constexpr std::string_view kSwitch = "/switch";
constexpr unsigned char kBackspace = 0x08;
constexpr unsigned char kDelete = 0x7F;

std::string usage_text() {
  std::string names;
  for (AgentKind a : kAllAgents) {
    if (!names.empty()) names += '|';
    names += agent_kind_name(a);
  }
  return "usage: /switch <" + names + ">";
}

}  // namespace

void SwitchLine::feed(unsigned char byte) {
  if (is_printable_ascii(static_cast<char>(byte))) {
    buffer_.push_back(static_cast<char>(byte));
    // Below seven bytes the buffer must be a prefix, e.g. "/sw". From then on it must start with
    // "/switch", so "/switchx" stays flagged and is rejected later by the whole-word check.
    flag_ = buffer_.size() < kSwitch.size() ? kSwitch.starts_with(buffer_) : buffer_.starts_with(kSwitch);
  } else if (byte == kBackspace || byte == kDelete) {
    if (!buffer_.empty()) buffer_.pop_back();
    // After a deletion, a short prefix such as "/swi" stays unflagged until the next printable
    // byte recomputes the flag.
    flag_ = buffer_.size() >= kSwitch.size() && buffer_.starts_with(kSwitch);
  } else if (byte == kKillLineByte) {
    buffer_.clear();
    flag_ = false;
  } else {
    flag_ = false;
  }
}

std::optional<SupervisorInput> SwitchLine::enter() {
  std::optional<SupervisorInput> event;
  if (flag_) event = parse_switch_line(buffer_);
  buffer_.clear();
  flag_ = false;
  return event;
}

std::optional<SupervisorInput> parse_switch_line(std::string_view line) {
  const auto words = split_ascii_whitespace(line);
  if (words.empty() || words.front() != kSwitch) return std::nullopt;
  // A bare "/switch" produces the usage notice, which lists every agent name separated by '|'.
  if (words.size() == 1) return SupervisorInput::notice(usage_text());
  if (words.size() > 2) return SupervisorInput::notice("/switch accepts exactly one target agent");
  auto agent = agent_kind_parse(words[1]);
  if (!agent.ok()) return SupervisorInput::notice(agent.error().to_string());
  return SupervisorInput::switch_to(*agent);
}

}  // namespace qh
