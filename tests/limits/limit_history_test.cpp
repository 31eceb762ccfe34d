/*
 * Tests the per-directory limit history file at .quillhart/limit-history.json and
 * latest_limit_per_agent, which is built on it. limit_history_read returns records in file order
 * and treats a missing file or folder as empty. Bad content is reported as "corrupt limit history
 * at" plus the path and cause, and I/O failures as "could not read" plus the path. Symbolic links
 * are refused and the size is capped. latest_limit_per_agent takes, for each agent, the record
 * with the newest detection time, the later one on ties, and keeps it only while in force: until
 * resets_at_unix, or for an hour after detection when no reset time is given.
 */
#include "limits/limit_history.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/text.h"
#include "limits/latest_limit.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace qh {
namespace {

using test::TempDir;

constexpr const char* kFile = ".quillhart/limit-history.json";

// Builds a high-confidence usage-limit event; the source is left at its default value.
LimitEvent event(AgentKind agent, uint64_t detected, std::optional<uint64_t> resets = std::nullopt) {
  LimitEvent e;
  e.agent = agent;
  e.kind = LimitKind::UsageLimit;
  e.confidence = LimitConfidence::High;
  e.matched = "limit";
  e.detected_at_unix = detected;
  e.resets_at_unix = resets;
  return e;
}

// Writes the history format by hand, an array of objects holding session_id and event, so the
// reader is tested against text it did not produce.
std::string history_text(const std::vector<LimitRecord>& records) {
  std::string out = "[";
  for (const LimitRecord& r : records) {
    if (out.size() > 1) out += ",";
    out += R"({"session_id":")" + r.session_id + R"(","event":)" + limit_event_to_json(r.event) + "}";
  }
  return out + "]";
}

// Checks the error's prefix and that it contains part; an empty part checks only the prefix.
void expect_error(const Result<std::vector<LimitRecord>>& r, const std::string& start, const std::string& part) {
  ASSERT_FALSE(r.ok());
  const std::string text = r.error().to_string();
  EXPECT_TRUE(text.starts_with(start)) << text;
  EXPECT_NE(text.find(part), std::string::npos) << text;
}

TEST(LimitHistoryRead, MissingFileOrFolderIsEmpty) {
  TempDir dir;
  auto r = limit_history_read(dir.path());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r->empty());
  // An existing folder with no file is still empty, not an error.
  fs::create_directories(dir / ".quillhart");
  r = limit_history_read(dir.path());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

TEST(LimitHistoryRead, RecordsInTheOrderWritten) {
  TempDir dir;
  const std::vector<LimitRecord> records = {
      {"s-1", event(AgentKind::Codex, 200, 900)},
      {"s-2", event(AgentKind::Codex, 100)},
      {"s-3", event(AgentKind::Hermes, 300)},
  };
  dir.write(kFile, history_text(records));
  // The file order must survive even though the detection times do not rise.
  auto r = limit_history_read(dir.path());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, records);
  EXPECT_EQ(limit_history_path(dir.path()), dir / kFile);
}

TEST(LimitHistoryRead, UnknownKeysIgnoredAndResetTimeMayBeAbsent) {
  TempDir dir;
  dir.write(kFile, R"( [ {"note":1,"session_id":"a","event":{"agent":"kimi","kind":"rate_limit",)"
                   R"("source":"exit_code","confidence":"medium","matched":"x","detectedAtUnix":7,"more":null}} ] )");
  auto r = limit_history_read(dir.path());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].event.agent, AgentKind::Kimi);
  EXPECT_EQ((*r)[0].event.resets_at_unix, std::nullopt);
}

TEST(LimitHistoryRead, CorruptContentNamesTheFile) {
  const std::string ev = limit_event_to_json(event(AgentKind::Pi, 1));
  struct LimitHistoryCase {
    const char* name;
    std::string content;
    std::string cause;
  };
  // An empty cause means only the prefix is checked. Records are counted from 1. The second-record
  // case turns "pi" at offset 10 of the event text into "Pi", which is an unknown name.
  const LimitHistoryCase cases[] = {
      {"not JSON", "[{", "unexpected end of input"},
      {"empty file", "", ""},
      {"not an array", R"({"session_id":"a","event":)" + ev + "}", "invalid type: map, expected a sequence"},
      {"record not an object", "[1]", "record 1"},
      {"no session id", R"([{"event":)" + ev + "}]", "missing field `session_id`"},
      {"no event", R"([{"session_id":"a"}])", "missing field `event`"},
      {"session id twice", R"([{"session_id":"a","session_id":"b","event":)" + ev + "}]",
       "duplicate field `session_id`"},
      {"key twice inside the event", R"([{"session_id":"a","event":{"agent":"pi","agent":"pi"}}])",
       "duplicate field `agent`"},
      {"bad enumeration in the second record",
       R"([{"session_id":"a","event":)" + ev + R"(},{"session_id":"b","event":)" +
           limit_event_to_json(event(AgentKind::Pi, 1)).replace(10, 2, "Pi") + "}]",
       "record 2"},
      {"invalid UTF-8", "[{\"session_id\":\"\xFF\",\"event\":" + ev + "}]", ""},
      {"NUL byte", std::string("[\0]", 3), ""},
  };
  for (const LimitHistoryCase& c : cases) {
    TempDir dir;
    dir.write(kFile, c.content);
    SCOPED_TRACE(c.name);
    expect_error(limit_history_read(dir.path()), "corrupt limit history at " + display_path(dir / kFile) + ": ",
                 c.cause);
  }
}

TEST(LimitHistoryRead, SizeCap) {
  TempDir dir;
  // A file of exactly the cap is accepted, leading whitespace included. One more byte must fail
  // with the cap named in the message.
  std::string at_cap = "[]" + std::string(kLimitHistoryMaxBytes - 2, ' ');
  dir.write(kFile, at_cap);
  auto r = limit_history_read(dir.path());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r->empty());
  dir.write(kFile, at_cap + " ");
  expect_error(limit_history_read(dir.path()), "corrupt limit history at " + display_path(dir / kFile),
               "larger than 4194304 bytes");
}

TEST(LimitHistoryRead, UnreadableFilesNameTheFile) {
  TempDir dir;
  const fs::path path = dir / kFile;
  const std::string prefix = "could not read " + display_path(path) + ": ";

  // A symbolic link is not followed, even to a good history.
  dir.write("elsewhere.json", "[]");
  fs::create_directories(path.parent_path());
  // A link at the history path is refused even though its target holds valid history.
  fs::create_symlink(dir / "elsewhere.json", path);
  expect_error(limit_history_read(dir.path()), prefix, "");
  fs::remove(path);

  // A directory at the history path is rejected as not a regular file.
  fs::create_directories(path);
  expect_error(limit_history_read(dir.path()), prefix, "not a regular file");
  fs::remove(path);

  // A file where the folder should be.
  TempDir other;
  // When .quillhart is a file, the path below it cannot be opened, and the error still names the
  // full history path.
  other.write(".quillhart", "x");
  expect_error(limit_history_read(other.path()), "could not read " + display_path(other / kFile), "");

  // The permission case is skipped under root, which can read a mode-0 file.
  if (::geteuid() != 0) {
    TempDir locked;
    locked.write(kFile, "[]");
    ::chmod((locked / kFile).c_str(), 0);
    expect_error(limit_history_read(locked.path()), "could not read " + display_path(locked / kFile),
                 "Permission denied");
  }
}

// --- Latest limit per agent -------------------------------------------------

std::vector<LimitRecord> latest(const TempDir& dir, uint64_t now) {
  // A failed read is recorded by EXPECT and turned into an empty list, so a table case fails
  // without aborting the loop.
  auto r = latest_limit_per_agent(dir.path(), now);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r.ok() ? *r : std::vector<LimitRecord>{};
}

TEST(LatestLimitPerAgent, ReadsTheHistoryOfTheDirectoryGiven) {
  TempDir project;
  TempDir home;
  // The history in the other directory must not appear: only the directory passed in is read, and
  // an empty TempDir gives nothing.
  home.write(kFile, history_text({{"h", event(AgentKind::Claude, 1000)}}));
  project.write(kFile, history_text({{"p", event(AgentKind::Codex, 1000)}}));
  auto active = latest(project, 1500);
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].session_id, "p");
  EXPECT_TRUE(latest(TempDir(), 1500).empty());
}

TEST(LatestLimitPerAgent, NewestRecordOfEachAgentWhileInForce) {
  struct LimitHistoryCase {
    const char* name;
    std::vector<LimitRecord> history;
    uint64_t now;
    std::vector<std::string> active;  // session ids, in agent order
  };
  // Without a reset time, a record is in force for 3599 seconds and gone at 3600. With one, it is
  // in force until now reaches the reset, whether that is before or after the hour. Only the
  // newest record per agent is considered, even when it has expired. The last case expects no
  // wraparound when the hour is added near UINT64_MAX.
  const LimitHistoryCase cases[] = {
      {"no reset time: in force for an hour", {{"a", event(AgentKind::Codex, 1000)}}, 1000 + 3599, {"a"}},
      {"no reset time: gone after an hour", {{"a", event(AgentKind::Codex, 1000)}}, 1000 + 3600, {}},
      {"reset time in the future", {{"a", event(AgentKind::Codex, 1000, 9000)}}, 8999, {"a"}},
      {"reset time equal to now", {{"a", event(AgentKind::Codex, 1000, 9000)}}, 9000, {}},
      {"reset time beyond the hour", {{"a", event(AgentKind::Codex, 1000, 9000)}}, 5000, {"a"}},
      {"reset time before the hour", {{"a", event(AgentKind::Codex, 1000, 1200)}}, 1300, {}},
      {"only the newest counts, even when it has expired",
       {{"old", event(AgentKind::Codex, 100, 99999)}, {"new", event(AgentKind::Codex, 200, 300)}}, 400, {}},
      {"newest by detection time, not by position",
       {{"new", event(AgentKind::Codex, 200)}, {"old", event(AgentKind::Codex, 100, 99999)}}, 400, {"new"}},
      {"equal times: the later record wins",
       {{"first", event(AgentKind::Codex, 200)}, {"second", event(AgentKind::Codex, 200, 250)}}, 300, {}},
      {"two agents", {{"c", event(AgentKind::Codex, 100)}, {"h", event(AgentKind::Hermes, 200)}}, 300, {"c", "h"}},
      {"no overflow at the end of time",
       {{"max", event(AgentKind::Pi, UINT64_MAX - 10)}}, UINT64_MAX - 1, {"max"}},
      {"empty history", {}, 0, {}},
  };
  for (const LimitHistoryCase& c : cases) {
    TempDir dir;
    dir.write(kFile, history_text(c.history));
    std::vector<std::string> ids;
    for (const LimitRecord& r : latest(dir, c.now)) ids.push_back(r.session_id);
    // The ids are sorted so that the comparison does not depend on the order latest returns.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.active) << c.name;
  }
}

TEST(LatestLimitPerAgent, UnreadableHistoryIsAnError) {
  TempDir dir;
  dir.write(kFile, "[oops");
  // A parse failure is passed on as an error, not treated as an empty history.
  auto r = latest_limit_per_agent(dir.path(), 0);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().to_string().starts_with("corrupt limit history at ")) << r.error().to_string();
}

}  // namespace
}  // namespace qh
