/*
 * Tests the SessionRef helpers: picking the newest reference, writing the JSON stored form and
 * reading it back, and turning file times and milliseconds into a SessionTime. Any time before the
 * epoch is clamped to the epoch.
 */
#include "adapters/session_ref.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/temp_dir.h"

namespace qh {
namespace {

// The path holds the seconds: ref_at("a", 10) has the path /w/10 and the time of 10 s.
SessionRef ref_at(std::string id, int64_t secs) {
  return session_ref_from_parts(std::move(id), "/w", "/w/" + std::to_string(secs), SessionTime{secs, 0});
}

TEST(SessionRef, NewestIsTheLastAmongEquals) {
  const std::vector<SessionRef> refs = {ref_at("a", 10), ref_at("b", 12), ref_at("c", 12)};
  // b and c tie at 12, and the later one in the list, c, wins.
  EXPECT_EQ(newest_session_ref(refs)->id, "c");
  // On a tie, newer_session_ref returns its second argument, here b; an empty list has no newest.
  EXPECT_EQ(newer_session_ref(refs[2], refs[1]).id, "b");
  EXPECT_FALSE(newest_session_ref({}).has_value());
}

TEST(SessionRef, StoredFormRoundTripsInDeclaredOrder) {
  SessionRef ref = session_ref_from_parts("s1", "/work/proj", "/store/s1.jsonl", SessionTime{1, 500000000});
  ref.title = "Title";
  auto text = session_ref_to_json(ref);
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  // Keys come out in declared order, with updated_at split into seconds and nanoseconds.
  EXPECT_EQ(text.value(),
            R"({"id":"s1","cwd":"/work/proj","updated_at":{"secs_since_epoch":1,"nanos_since_epoch":500000000},)"
            R"("title":"Title","native_path":"/store/s1.jsonl"})");
  auto back = session_ref_from_json(text.value());
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back.value(), ref);
}

TEST(SessionRef, NullTitleReadsBackAsNoneAndEveryKeyIsRequired) {
  auto back = session_ref_from_json(
      R"({"id":"a","cwd":"/w","updated_at":{"secs_since_epoch":0,"nanos_since_epoch":0},"title":null,"native_path":"/n"})");
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->title.has_value());
  // Each text lacks one key (id, title, updated_at), and each must fail to read.
  for (const char* missing : {
           R"({"cwd":"/w","updated_at":{"secs_since_epoch":0,"nanos_since_epoch":0},"title":null,"native_path":"/n"})",
           R"({"id":"a","cwd":"/w","updated_at":{"secs_since_epoch":0,"nanos_since_epoch":0},"native_path":"/n"})",
           R"({"id":"a","cwd":"/w","title":null,"native_path":"/n"})",
       }) {
    EXPECT_FALSE(session_ref_from_json(missing).ok()) << missing;
  }
}

TEST(SessionRef, PathThatIsNotUtf8CannotBeStored) {
  SessionRef ref = session_ref_from_parts("a", "/w", std::string("/store/\xff.jsonl"), session_time_epoch());
  auto text = session_ref_to_json(ref);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().to_string(), "path contains invalid UTF-8 characters");
}

// A file dated before 1970 must still give a reference the daemon can store.
TEST(SessionRef, TimesBeforeTheEpochAreClampedToIt) {
  test::TempDir tmp;
  const auto file = tmp.write("old.jsonl", "{}\n");
  // A file time in July 1969 lies before the epoch.
  const std::chrono::sys_seconds moon_landing{std::chrono::sys_days{std::chrono::year{1969} / 7 / 20}};
  std::filesystem::last_write_time(file, std::chrono::file_clock::from_sys(moon_landing));
  const SessionTime t = session_time_from_file_time(std::filesystem::last_write_time(file));
  EXPECT_EQ(t, session_time_epoch());
  EXPECT_TRUE(session_ref_to_json(session_ref_from_parts("a", "/w", file, t)).ok());
  // Negative milliseconds clamp to the epoch; 1500 ms splits into 1 s and 500000000 ns.
  EXPECT_EQ(session_time_from_unix_ms(-1), session_time_epoch());
  EXPECT_EQ(session_time_from_unix_ms(1500), (SessionTime{1, 500000000}));
}

}  // namespace
}  // namespace qh
