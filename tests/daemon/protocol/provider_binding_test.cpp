/*
 * Tests the JSON writer and reader for provider session bindings and their timestamps,
 * validate_provider_binding, and the debug rendering. binding_text writes a binding through
 * binding_write_json and turns a writer error into an "error: " string, so every expectation
 * compares one string. with_origin builds on binding_text to swap in a different origin, and
 * validation reads a validation outcome as text. The reader cases pin which keys are optional, how
 * the origin kind is tagged, and the exact refusal messages. The validation cases walk each limit
 * at its boundary and one step past it.
 */
#include "daemon/protocol/provider_binding.h"

#include <gtest/gtest.h>

#include "daemon/daemon_samples.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

using test::parse;

std::string binding_text(const ProviderSessionBindingSnapshot& b) {
  auto text = test::write_with([&](JsonWriter& out) { binding_write_json(out, b); });
  // The error prefix keeps writer failures comparable as plain text, which
  // WriterRefusesBadPathsAndTimes relies on.
  return text.ok() ? *text : "error: " + text.error().to_string();
}

TEST(BindingJson, EveryOriginRoundTrips) {
  // Reading each sample and writing it again must reproduce the same text, so the written form is
  // stable across a round trip.
  for (const auto& b : {test::sample_binding(), test::exact_binding(), test::fresh_binding(3)}) {
    const std::string text = binding_text(b);
    auto back = deserialize_provider_binding(parse(text));
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, b);
    EXPECT_EQ(binding_text(*back), text);
  }
}

TEST(BindingJson, WrittenFormHasEveryKeyInOrder) {
  auto b = test::exact_binding();
  // closedAt is set so a time object appears where null would be. origin is an object with one key
  // naming its kind. Outer keys are camelCase, while the keys inside the origin are snake_case.
  b.closed_at = SessionTime{10, 20};
  EXPECT_EQ(binding_text(b),
            R"({"token":"0b6c8a2e-4b9d-4c1e-9f3a-2d7e5c6b8a91","agent":"claude","binaryPath":"/usr/local/bin/claude",)"
            R"("configDir":"/home/u/.claude","version":"2.1.0","cwd":"/work/project",)"
            R"("closedAt":{"secs_since_epoch":10,"nanos_since_epoch":20},"origin":{"Exact":{"id":"native-1",)"
            R"("cwd":"/work/project","updated_at":{"secs_since_epoch":1767225600,"nanos_since_epoch":5},)"
            R"("title":"fix the bug","native_path":"/home/u/.claude/projects/p/native-1.jsonl"}}})");
}

// The sample's text with its origin replaced.
std::string with_origin(std::string_view origin) {
  std::string text = binding_text(test::sample_binding());
  // Everything from "origin": onward is dropped and the final closing brace is restored; this
  // works only because origin is the last key written.
  const size_t at = text.find(R"("origin":)");
  return text.substr(0, at) + R"("origin":)" + std::string(origin) + "}";
}

TEST(BindingJson, ReaderRules) {
  struct ProviderBindingCase {
    std::string json;
    const char* message;  // null: reads
  };
  // closedAt may be left out entirely, even though the sample writes it as null.
  const std::string no_closed = [] {
    std::string t = binding_text(test::sample_binding());
    const size_t at = t.find(R"("closedAt":null,)");
    return t.erase(at, std::string_view(R"("closedAt":null,)").size());
  }();
  // origin must be an object with exactly one known, case-sensitive key, and Untracked carries a
  // string. Unknown keys inside Exact, Fresh and their baseline entries are ignored, while unknown
  // top-level keys are refused.
  const ProviderBindingCase cases[] = {
      {no_closed, nullptr},
      {with_origin(R"({"Untracked":"why"})"), nullptr},
      {with_origin(R"("Untracked")"), "invalid type: string \"Untracked\", expected string or map"},
      {with_origin(R"({"exact":{}})"), "unknown variant `exact`, expected one of `Exact`, `Untracked`, `Fresh`"},
      {with_origin(R"({"Untracked":"a","Fresh":{}})"), "invalid value: map, expected map with a single key"},
      {with_origin(R"(7)"), "invalid type: integer `7`, expected string or map"},
      {with_origin(R"({"Exact":{"id":"i","cwd":"/w","updated_at":{"secs_since_epoch":1,"nanos_since_epoch":0},)"
                   R"("native_path":"/n","more":1}})"),
       nullptr},
      {with_origin(R"({"Fresh":{"baseline":[{"id":"","path":"/p","x":1}],"baseline_paths":[],)"
                   R"("started_at":{"secs_since_epoch":1,"nanos_since_epoch":0},"y":2}})"),
       nullptr},
      {with_origin(R"({"Fresh":{"baseline":[],"started_at":{"secs_since_epoch":1,"nanos_since_epoch":0}}})"),
       "missing field `baseline_paths`"},
      {binding_text(test::sample_binding()).insert(1, R"("extra":1,)"),
       "unknown field `extra`, expected one of `token`, `agent`, `binaryPath`, `configDir`, `version`, `cwd`, "
       "`closedAt`, `origin`"},
  };
  for (const auto& c : cases) {
    auto b = deserialize_provider_binding(parse(c.json));
    if (c.message == nullptr) {
      EXPECT_TRUE(b.ok()) << c.json << ": " << b.error().to_string();
    } else {
      ASSERT_FALSE(b.ok()) << c.json;
      EXPECT_EQ(b.error().message(), c.message) << c.json;
    }
  }
}

TEST(BindingJson, FreshSetsMergeDuplicates) {
  // The baseline and baseline_paths are sets, so repeated entries collapse to one.
  auto b = deserialize_provider_binding(parse(with_origin(
      R"({"Fresh":{"baseline":[{"id":"a","path":"/p"},{"id":"a","path":"/p"}],"baseline_paths":["/p","/p"],)"
      R"("started_at":{"secs_since_epoch":1,"nanos_since_epoch":0}}})")));
  ASSERT_TRUE(b.ok()) << b.error().to_string();
  const auto& fresh = std::get<FreshOrigin>(b->origin);
  EXPECT_EQ(fresh.baseline.size(), 1U);
  EXPECT_EQ(fresh.baseline_paths.size(), 1U);
}

TEST(SystemTimeJson, CarryAndOverflow) {
  struct ProviderBindingCase {
    const char* json;
    std::optional<SessionTime> time;
    const char* message;
  };
  // Nanoseconds beyond one second carry into the seconds: 1,500,000,000 ns on top of 10 s gives 11
  // s and 500,000,000 ns. At the largest u64 seconds that carry overflows. Seconds above 2^63-1
  // overflow the signed epoch offset even without a carry.
  const ProviderBindingCase cases[] = {
      {R"({"secs_since_epoch":10,"nanos_since_epoch":1500000000})", SessionTime{11, 500000000}, nullptr},
      {R"({"secs_since_epoch":10,"nanos_since_epoch":999999999})", SessionTime{10, 999999999}, nullptr},
      {R"({"secs_since_epoch":18446744073709551615,"nanos_since_epoch":1000000000})", std::nullopt,
       "overflow deserializing SystemTime"},
      {R"({"secs_since_epoch":9223372036854775808,"nanos_since_epoch":0})", std::nullopt,
       "overflow deserializing SystemTime epoch offset"},
      {R"({"secs_since_epoch":-1,"nanos_since_epoch":0})", std::nullopt,
       "invalid value: integer `-1`, expected u64 for field `secs_since_epoch`"},
      {R"({"secs_since_epoch":1,"nanos_since_epoch":0,"x":0})", std::nullopt,
       "unknown field `x`, expected `secs_since_epoch` or `nanos_since_epoch`"},
  };
  for (const auto& c : cases) {
    auto t = deserialize_system_time(parse(c.json));
    if (c.time) {
      ASSERT_TRUE(t.ok()) << c.json;
      EXPECT_EQ(*t, *c.time);
    } else {
      ASSERT_FALSE(t.ok()) << c.json;
      EXPECT_EQ(t.error().message(), c.message);
    }
  }
}

TEST(BindingJson, WriterRefusesBadPathsAndTimes) {
  // A lone \xC0 byte is not valid UTF-8, so the path cannot be written as a JSON string.
  auto b = test::sample_binding(std::filesystem::path(std::string("/w/\xC0")));
  EXPECT_EQ(binding_text(b), "error: path contains invalid UTF-8 characters");
  auto early = test::sample_binding();
  // Negative seconds fall before the epoch, which the writer refuses.
  early.closed_at = SessionTime{-1, 0};
  EXPECT_EQ(binding_text(early), "error: SystemTime must be later than UNIX_EPOCH");
}

// The message of validation, or "ok".
std::string validation(const ProviderSessionBindingSnapshot& b) {
  auto v = validate_provider_binding(b);
  return v.ok() ? "ok" : v.error().message();
}

TEST(BindingValidation, RulesAtTheirBoundaries) {
  auto with = [](auto change) {
    auto b = test::sample_binding();
    change(b);
    return b;
  };
  using B = ProviderSessionBindingSnapshot;
  EXPECT_EQ(validation(test::sample_binding()), "ok");
  EXPECT_EQ(validation(with([](B& b) { b.token = "not-a-uuid"; })), "Invalid provider binding token");
  // Upper-case, braced, urn:uuid: and unhyphenated forms all validate and come back as the
  // lower-case hyphenated kSampleToken.
  for (const char* token : {"0B6C8A2E-4B9D-4C1E-9F3A-2D7E5C6B8A91", "{0b6c8a2e-4b9d-4c1e-9f3a-2d7e5c6b8a91}",
                            "urn:uuid:0b6c8a2e-4b9d-4c1e-9f3a-2d7e5c6b8a91", "0b6c8a2e4b9d4c1e9f3a2d7e5c6b8a91"}) {
    auto v = validate_provider_binding(with([&](B& b) { b.token = token; }));
    ASSERT_TRUE(v.ok()) << token;
    EXPECT_EQ(v->token, test::kSampleToken);
  }
  // cwd, config_dir and binary_path must be absolute and free of NUL; an empty path counts as not
  // absolute.
  EXPECT_EQ(validation(with([](B& b) { b.cwd = "relative"; })), "Provider binding paths must be absolute");
  EXPECT_EQ(validation(with([](B& b) { b.config_dir = ""; })), "Provider binding paths must be absolute");
  const std::string nul("\0x", 2);
  EXPECT_EQ(validation(with([&](B& b) { b.cwd += nul; })), "Provider binding paths must be absolute");
  EXPECT_EQ(validation(with([&](B& b) { b.binary_path += nul; })), "Provider binding paths must be absolute");
  // version may be up to 4096 bytes, and an Untracked diagnostic up to 16384.
  EXPECT_EQ(validation(with([](B& b) { b.version = std::string(4096, 'v'); })), "ok");
  EXPECT_EQ(validation(with([](B& b) { b.version = std::string(4097, 'v'); })), "Provider version is too long");
  EXPECT_EQ(validation(with([](B& b) { b.origin = UntrackedOrigin{std::string(16384, 'd')}; })), "ok");
  EXPECT_EQ(validation(with([](B& b) { b.origin = UntrackedOrigin{std::string(16385, 'd')}; })),
            "Provider inventory diagnostic is too long");
}

TEST(BindingValidation, FreshInventoryLimits) {
  // 10000 entries sits at the limit. One more baseline entry or one more baseline path is over it.
  EXPECT_EQ(validation(test::fresh_binding(10000)), "ok");
  auto over = test::fresh_binding(10000);
  std::get<FreshOrigin>(over.origin).baseline.insert(BindingIdentity{"x", "/x"});
  EXPECT_EQ(validation(over), "Provider inventory exceeds binding limit");
  auto over_paths = test::fresh_binding(10000);
  std::get<FreshOrigin>(over_paths.origin).baseline_paths.insert("/x");
  EXPECT_EQ(validation(over_paths), "Provider inventory exceeds binding limit");
  auto relative = test::fresh_binding(1);
  std::get<FreshOrigin>(relative.origin).baseline_paths.insert("x/y");
  EXPECT_EQ(validation(relative), "Provider inventory paths must be absolute");
  auto relative_identity = test::fresh_binding(1);
  // Baseline identities need absolute paths but may have an empty id.
  std::get<FreshOrigin>(relative_identity.origin).baseline.insert(BindingIdentity{"", "rel"});
  EXPECT_EQ(validation(relative_identity), "Provider inventory paths must be absolute");
  auto empty_id = test::fresh_binding(1);
  std::get<FreshOrigin>(empty_id.origin).baseline.insert(BindingIdentity{"", "/abs"});
  EXPECT_EQ(validation(empty_id), "ok");
}

TEST(BindingValidation, ExactIdentityRules) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_symlink(dir / "real", dir / "link");
  // Builds an exact binding for the project dir/real, with the given native session reference.
  auto exact = [&](std::string id, std::filesystem::path ref_cwd, std::filesystem::path native = "/n/1.jsonl") {
    auto b = test::exact_binding(dir / "real");
    auto& ref = std::get<ExactOrigin>(b.origin).session;
    ref.id = std::move(id);
    ref.cwd = std::move(ref_cwd);
    ref.native_path = std::move(native);
    return b;
  };
  // A reference cwd that reaches the project through the symlink is accepted, and ids up to 4096
  // bytes pass.
  EXPECT_EQ(validation(exact("n", dir / "link")), "ok");
  EXPECT_EQ(validation(exact(std::string(4096, 'i'), dir / "real")), "ok");
  // The reference's cwd must be the project and its native_path must be absolute; failing either
  // gives the same message.
  EXPECT_EQ(validation(exact("n", dir / "other")), "Native session belongs to a different project");
  EXPECT_EQ(validation(exact("n", dir / "real", "rel/1.jsonl")), "Native session belongs to a different project");
  // A NUL byte cuts a path short at the system call: these would read as
  // the project and as "/n/1.jsonl".
  const std::string nul("\0x", 2);
  EXPECT_EQ(validation(exact("n", (dir / "real").string() + nul)), "Native session belongs to a different project");
  EXPECT_EQ(validation(exact("n", dir / "real", "/n/1.jsonl" + nul)), "Native session belongs to a different project");
  // An empty id, one of 4097 bytes, a leading '-', a tab, or the byte pair \xC2\x85 each make the
  // id invalid.
  for (std::string id : {std::string(), std::string(4097, 'i'), std::string("-x"), std::string("a\tb"),
                         std::string("a\xC2\x85")}) {
    EXPECT_EQ(validation(exact(id, dir / "real")), "Invalid native session identity") << id;
  }
}

TEST(BindingDebug, FreshRendering) {
  auto b = test::fresh_binding(1);
  // Fields are listed in order with snake_case names. A missing closed_at shows as None, sets
  // appear in braces, and times show as tv_sec and tv_nsec.
  EXPECT_EQ(binding_debug(b),
            "ProviderSessionBindingSnapshot { token: \"0b6c8a2e-4b9d-4c1e-9f3a-2d7e5c6b8a91\", agent: Claude, "
            "binary_path: \"/usr/local/bin/claude\", config_dir: \"/home/u/.claude\", version: \"2.1.0\", "
            "cwd: \"/work/project\", closed_at: None, origin: Fresh { baseline: {Identity { id: \"100000\", "
            "path: \"/home/u/.claude/projects/p/100000.jsonl\" }}, baseline_paths: "
            "{\"/home/u/.claude/projects/p/100000.jsonl\"}, started_at: SystemTime { tv_sec: 1767225600, "
            "tv_nsec: 999999999 } } }");
}

}  // namespace
}  // namespace qh
