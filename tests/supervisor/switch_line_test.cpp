/*
 * Tests the line tracker that watches typed bytes for a "/switch <agent>" command, and the relay
 * that passes typed input to the agent's terminal. The tracker applies line edits (backspace,
 * delete, Ctrl-U) and sets a flag on escapes and non-ASCII bytes, and on Enter yields a switch, a
 * notice, or nothing. The relay writes bytes through a writer slot and, on a command line, sends
 * Ctrl-U in place of the Enter. Events go to a channel that the tests drain afterwards.
 */
#include "supervisor/switch_line.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "supervisor/legacy_pty.h"

namespace qh {
namespace {

// The notice for a bare /switch lists all twelve agent names.
const std::string kUsage = "usage: /switch <claude|codex|opencode|agy|pi|goose|copilot|muse|kilo|kimi|grok|hermes>";

// Typed bytes ending in an Enter, and what that Enter stands for.
TEST(SwitchLine, LineStates) {
  struct SwitchLineCase {
    const char* name;
    std::string typed;  // without the Enter
    std::optional<SupervisorInput> event;
  };
  // Traces: "codx\bex" erases the x and leaves "codex"; Ctrl-U empties the line, so "/swi\x15tch
  // codex" leaves "tch codex"; an escape or a non-ASCII byte just before Enter spoils the line,
  // but more typing after an escape gives the switch back.
  const std::vector<SwitchLineCase> cases = {
      {"switch", "/switch codex", SupervisorInput::switch_to(AgentKind::Codex)},
      {"alias, any case", "/switch GitHub-Copilot", SupervisorInput::switch_to(AgentKind::Copilot)},
      {"blanks around", "/switch   codex  ", SupervisorInput::switch_to(AgentKind::Codex)},
      {"alone", "/switch", SupervisorInput::notice(kUsage)},
      {"alone with a blank", "/switch ", SupervisorInput::notice(kUsage)},
      {"two agents", "/switch codex pi", SupervisorInput::notice("/switch accepts exactly one target agent")},
      {"no agent", "/switch codx",
       SupervisorInput::notice("unknown agent codx; expected claude, codex, opencode, agy, pi, goose, copilot, muse, "
                               "kilo, kimi, grok, hermes")},
      {"longer word", "/switchx codex", std::nullopt},
      {"leading blank", " /switch codex", std::nullopt},
      {"plain text", "hello", std::nullopt},
      {"backspace mends", "/switch codx\bex", SupervisorInput::switch_to(AgentKind::Codex)},
      {"delete mends", "/switch codx\x7f" "ex", SupervisorInput::switch_to(AgentKind::Codex)},
      {"ctrl-u empties", "/swi\x15tch codex", std::nullopt},
      {"ctrl-u then a switch", "junk\x15/switch pi", SupervisorInput::switch_to(AgentKind::Pi)},
      {"backspace back into a prefix", "/swiX\btch pi", SupervisorInput::switch_to(AgentKind::Pi)},
      {"escape clears the flag", "/switch \x1b" "codex", SupervisorInput::switch_to(AgentKind::Codex)},
      {"escape at the end", "/switch codex\x1b", std::nullopt},
      {"non-ascii byte", "/switch codex\xc3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchLine line;
    // Every case ends the same way: after enter() the buffer is empty and the flag cleared,
    // whatever the outcome.
    for (unsigned char b : c.typed) line.feed(b);
    EXPECT_EQ(line.enter(), c.event);
    EXPECT_EQ(line.buffer(), "");
    EXPECT_FALSE(line.flagged());
  }
}

// What reaches the agent of a block of input, and which events go to the loop.
TEST(SwitchLine, RelayedBlocks) {
  struct SwitchLineCase {
    const char* name;
    std::vector<std::string> blocks;
    std::string agent_got;
    size_t events;
  };
  // Any /switch line, even a bare one that only yields a notice, reaches the agent with Ctrl-U
  // instead of Enter, so the agent erases it rather than submitting it; "two commands" counts one
  // switch and one notice.
  const std::vector<SwitchLineCase> cases = {
      {"switch: Ctrl-U instead of the Enter", {"/switch codex\r"}, "/switch codex\x15", 1},
      {"LF ends a line too", {"/switch codex\n"}, "/switch codex\x15", 1},
      {"ordinary line", {"hello\r"}, "hello\r", 0},
      {"not quite a switch", {"/switchx codex\r"}, "/switchx codex\r", 0},
      {"split across blocks", {"/swi", "tch pi", "\rnext\r"}, "/switch pi\x15next\r", 1},
      {"two commands in one block", {"/switch pi\r/switch\rok\r"}, "/switch pi\x15/switch\x15ok\r", 2},
      {"paste without Enter", {std::string(100000, 'x')}, std::string(100000, 'x'), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    TerminalWriterSlot slot;
    slot.install(UniqueFd(fds[1]));
    SupervisorChannel channel;
    SwitchLine line;
    std::string got;
    // Drains the pipe while the relay writes, since the 100,000-byte paste is more than a pipe
    // usually holds and the write would otherwise block.
    std::thread reader([&] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    });
    for (const auto& b : c.blocks) EXPECT_TRUE(supervisor_relay_input_block(b, line, slot, channel));
    slot.take();  // closes the writing end
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(got, c.agent_got);
    size_t events = 0;
    SupervisorInput e;
    while (channel.wait_until(std::chrono::steady_clock::now(), e) == SupervisorChannel::Wait::Event) ++events;
    EXPECT_EQ(events, c.events);
  }
}

TEST(SwitchLine, AnEmptySlotDropsInputAndAGoneLoopEndsTheRelay) {
  TerminalWriterSlot slot;  // nothing installed
  SupervisorChannel channel;
  SwitchLine line;
  // With no writer installed the bytes are dropped, yet the relay still reports it may go on.
  EXPECT_TRUE(supervisor_relay_input_block("typed while switching\r", line, slot, channel));
  channel.receiver_gone();
  // This block yields a switch event; once the receiver is gone the relay returns false.
  EXPECT_FALSE(supervisor_relay_input_block("/switch pi\r", line, slot, channel));
}

}  // namespace
}  // namespace qh
