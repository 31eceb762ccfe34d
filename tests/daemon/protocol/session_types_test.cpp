/*
 * Checks the JSON readers, writers and debug text for the session types carried inside protocol
 * messages: the session spec, the terminal target, the session info record, its state and the
 * sequence gap. Writers are driven through test::write_with, and readers are fed trees built by
 * test::parse. The tests pin key order and null for absent optionals, show which objects skip
 * unknown keys and which refuse them, and check integer ranges and missing-field errors with their
 * exact text.
 */
#include "daemon/protocol/session_types.h"

#include <gtest/gtest.h>

#include "daemon/daemon_samples.h"

namespace qh {
namespace {

using test::parse;
using test::write_with;

// Renders a spec on its own by passing a writer callback to write_with, which returns either the
// text or the write's error.
Result<std::string> spec_json(const SessionSpec& spec) {
  return write_with([&](JsonWriter& out) { session_spec_write_json(out, spec); });
}

TEST(SessionSpecJson, WritesEveryKeyInOrderAndReadsBack) {
  SessionSpec spec = test::sample_spec();
  // afterPid is set so that the expected text shows it written as a number, under its camelCase
  // key.
  spec.after_pid = 77;
  auto text = spec_json(spec);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"target":{"kind":"agent","agent":"claude"},"cwd":"/work/project","cols":120,"rows":40,)"
            R"("fresh":false,"afterPid":77})");
  auto back = deserialize_session_spec(parse(*text));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, spec);
}

TEST(SessionSpecJson, OptionalKeysDefaultAndExtraKeysAreSkipped) {
  // Only fresh and afterPid may be left out; they read back as false and empty, and the extra key
  // is skipped. On the way back out the writer emits both, with afterPid as null.
  auto spec = deserialize_session_spec(
      parse(R"({"target":{"kind":"shell"},"cwd":"/w","cols":80,"rows":24,"extra":[1]})"));
  ASSERT_TRUE(spec.ok()) << spec.error().to_string();
  EXPECT_FALSE(spec->fresh);
  EXPECT_FALSE(spec->after_pid);
  EXPECT_TRUE(spec->target.is_shell());
  EXPECT_EQ(*spec_json(*spec), R"({"target":{"kind":"shell"},"cwd":"/w","cols":80,"rows":24,"fresh":false,"afterPid":null})");
}

TEST(SessionSpecJson, RefusalsNameTheProblem) {
  struct SessionTypesCase {
    const char* json;
    const char* message;
  };
  // 65535 is the largest u16 and is accepted, while 65536, a negative number and a fraction are
  // each refused with the field named. afterPid is bounded to u32, so 4294967296 is one past its
  // range.
  const SessionTypesCase cases[] = {
      {R"({"target":{"kind":"shell"},"cwd":"/w","cols":65535,"rows":1})", nullptr},
      {R"({"target":{"kind":"shell"},"cwd":"/w","cols":65536,"rows":1})",
       "invalid value: integer `65536`, expected u16 for field `cols`"},
      {R"({"target":{"kind":"shell"},"cwd":"/w","cols":-1,"rows":1})",
       "invalid value: integer `-1`, expected u16 for field `cols`"},
      {R"({"target":{"kind":"shell"},"cwd":"/w","cols":80.5,"rows":1})",
       "invalid type: floating point `80.5`, expected u16 for field `cols`"},
      {R"({"target":{"kind":"shell"},"cwd":"/w","cols":80})", "missing field `rows`"},
      {R"({"cwd":"/w","cols":80,"rows":1})", "missing field `target`"},
      {R"({"target":{"kind":"shell"},"cwd":"/w","cols":80,"rows":1,"afterPid":4294967296})",
       "invalid value: integer `4294967296`, expected u32 for field `afterPid`"},
  };
  for (const auto& c : cases) {
    auto spec = deserialize_session_spec(parse(c.json));
    if (c.message == nullptr) {
      EXPECT_TRUE(spec.ok()) << c.json;
    } else {
      ASSERT_FALSE(spec.ok()) << c.json;
      EXPECT_EQ(spec.error().message(), c.message) << c.json;
    }
  }
}

TEST(TerminalTargetJson, TagAnywhereExactNamesNoStrayKeys) {
  struct SessionTypesCase {
    const char* json;
    const char* message;  // null: reads as claude (or shell)
  };
  // The kind tag may come before or after the agent key. Kind and agent names must match exactly
  // in lower case, and a target refuses any key its kind does not define, unlike the spec, which
  // skips extras.
  const SessionTypesCase cases[] = {
      {R"({"kind":"agent","agent":"claude"})", nullptr},
      {R"({"agent":"claude","kind":"agent"})", nullptr},
      {R"({"kind":"shell"})", nullptr},
      {R"({"kind":"agent","agent":"Claude"})",
       "unknown variant `Claude`, expected one of `claude`, `codex`, `opencode`, `agy`, `pi`, `goose`, `copilot`, "
       "`muse`, `kilo`, `kimi`, `grok`, `hermes`"},
      {R"({"kind":"shell","agent":"claude"})", "unknown field `agent`, there are no fields"},
      {R"({"kind":"agent","agent":"claude","x":1})", "unknown field `x`, expected `agent`"},
      {R"({"kind":"Agent","agent":"claude"})", "unknown variant `Agent`, expected `shell` or `agent`"},
      {R"({"kind":"agent"})", "missing field `agent`"},
      {R"({"agent":"claude"})", "missing field `kind`"},
  };
  for (const auto& c : cases) {
    auto target = deserialize_terminal_target(parse(c.json));
    if (c.message == nullptr) {
      EXPECT_TRUE(target.ok()) << c.json;
    } else {
      ASSERT_FALSE(target.ok()) << c.json;
      EXPECT_EQ(target.error().message(), c.message) << c.json;
    }
  }
}

TEST(SessionInfoJson, RoundTripsWithEveryOptionalPresentAndAbsent) {
  SessionInfo full = test::sample_info();
  // Every optional is filled and the exit code is the largest u32, so the round trip covers each
  // present branch.
  full.state = SessionState::exited(4294967295U);
  full.first_seq = 10;
  full.next_seq = 20;
  full.last_limit = LimitEvent{AgentKind::Codex, LimitKind::RateLimit, LimitSource::PtyPattern,
                               LimitConfidence::High, 1767230000, "slow down", 1767229000};
  full.native_session = NativeTaskSession{AgentKind::Claude, "n1", "/work/project", "/x/n1.jsonl"};
  full.recovery_error = "why";
  SessionInfo bare = test::sample_info();
  // The bare info drops the pid and uses an interrupted state, which carries a message instead of
  // a code.
  bare.pid.reset();
  bare.state = SessionState::interrupted("gone");
  for (const SessionInfo& info : {full, bare}) {
    auto text = write_with([&](JsonWriter& out) { session_info_write_json(out, info); });
    ASSERT_TRUE(text.ok());
    auto back = session_info_from_json(parse(*text));
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, info);
  }
  auto bare_text = write_with([&](JsonWriter& out) { session_info_write_json(out, bare); });
  // Absent optionals are written as null rather than left out, and keys keep their fixed order.
  EXPECT_NE(bare_text->find(R"("pid":null,"state":{"kind":"interrupted","message":"gone"})"), std::string::npos);
  EXPECT_NE(bare_text->find(R"("lastLimit":null,"nativeSession":null,"recoveryError":null})"), std::string::npos);
}

TEST(SessionInfoJson, ReaderRules) {
  const std::string head = R"({"id":"a","target":{"kind":"shell"},"cwd":"/w","createdAt":1,)";
  struct SessionTypesCase {
    std::string json;
    const char* message;
  };
  // Unknown keys are skipped at the info level and inside the state, but nativeSession refuses
  // them. State kinds match in lower case only, and an interrupted state needs its message.
  const SessionTypesCase cases[] = {
      {head + R"("state":{"kind":"pending"},"firstSeq":0,"nextSeq":0,"zzz":1})", nullptr},
      {head + R"("state":{"kind":"running","extra":1},"firstSeq":0,"nextSeq":0})", nullptr},
      {head + R"("state":{"kind":"Running"},"firstSeq":0,"nextSeq":0})",
       "unknown variant `Running`, expected one of `pending`, `running`, `stopped`, `interrupted`, `exited`, `failed`"},
      {head + R"("state":{"kind":"interrupted"},"firstSeq":0,"nextSeq":0})", "missing field `message`"},
      {head + R"("state":{"kind":"pending"},"nextSeq":0})", "missing field `firstSeq`"},
      {head + R"("state":{"kind":"pending"},"firstSeq":0,"nextSeq":0,)"
              R"("nativeSession":{"agent":"claude","id":"i","cwd":"/w","nativePath":"/n","x":1}})",
       "unknown field `x`, expected one of `agent`, `id`, `cwd`, `nativePath`"},
  };
  for (const auto& c : cases) {
    auto info = session_info_from_json(parse(c.json));
    if (c.message == nullptr) {
      EXPECT_TRUE(info.ok()) << c.json << ": " << info.error().to_string();
    } else {
      ASSERT_FALSE(info.ok()) << c.json;
      EXPECT_EQ(info.error().message(), c.message) << c.json;
    }
  }
}

TEST(SessionStateJson, ExitedCodeIsOptional) {
  // An exited state reads the same whether code is missing or null, and it is written back with
  // code as null.
  for (const char* json : {R"({"kind":"exited"})", R"({"kind":"exited","code":null})"}) {
    auto state = session_state_from_json(parse(json));
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(*state, SessionState::exited(std::nullopt));
  }
  EXPECT_EQ(*write_with([](JsonWriter& out) { session_state_write_json(out, SessionState::exited(std::nullopt)); }),
            R"({"kind":"exited","code":null})");
  // A gap needs both bounds; from alone is refused.
  auto gap = seq_gap_from_json(parse(R"({"from":1})"));
  ASSERT_FALSE(gap.ok());
  EXPECT_EQ(gap.error().message(), "missing field `to`");
}

TEST(SessionTypesJson, PathThatIsNotUtf8CannotBeWritten) {
  // The byte 0xFF never occurs in UTF-8, so writing the spec fails.
  SessionSpec spec = test::sample_spec(std::filesystem::path(std::string("/w/\xFF")));
  auto text = spec_json(spec);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");
}

TEST(SessionTypesDebug, RenderingsOfStatesAndInfo) {
  EXPECT_EQ(session_state_debug(SessionState::pending()), "Pending");
  EXPECT_EQ(session_state_debug(SessionState::exited(3)), "Exited { code: Some(3) }");
  EXPECT_EQ(session_state_debug(SessionState::failed("a \"b\"\n")), R"(Failed { message: "a \"b\"\n" })");
  SessionInfo info = test::sample_info();
  info.target = TerminalTarget::shell();
  // Debug text shows the target as its bare kind name, optionals as Some(...) or None, and strings
  // in quotes.
  EXPECT_EQ(session_info_debug(info),
            "SessionInfo { id: \"5f0c3a1e-8d2b-4e6f-a9c7-1b3d5e7f9a20\", target: Shell, cwd: \"/work/project\", "
            "created_at: 1767225000, pid: Some(4242), state: Running, first_seq: 0, next_seq: 0, last_limit: None, "
            "native_session: None, recovery_error: None }");
}

}  // namespace
}  // namespace qh
