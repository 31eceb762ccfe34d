/*
 * Exercises the per-workspace cost ledger, a JSON-lines file under `.quillhart` in which each line
 * is one session's running cost on a UTC date. A day's total keeps only each session's last record
 * for that date. Any ledger that cannot be read fully fails both the total and recording, and
 * leaves the file and its folder as they were. Recording appends one line, first adding a missing
 * line end, refuses non-finite costs, and keeps the file at mode 0600. The quick reader for
 * written lines must agree with the strict JSON reader in both result and message.
 */
#include "cost_cap/cost_ledger.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "core/text.h"
#include "cost_cap/cost_record_fast.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

// Builds one ledger line in the written key order with `ts` fixed at 1. The cost is spliced in
// raw, so a test can put `null` or any other token where the number goes.
std::string rec(std::string_view date, std::string_view id, std::string_view cost) {
  return "{\"date\":\"" + std::string(date) + "\",\"session_id\":\"" + std::string(id) + "\",\"cost_usd\":" +
         std::string(cost) + ",\"ts\":1}";
}

// Yields -1 on failure after flagging it, so a failed read can never pass as a zero total in the
// callers' comparisons.
double day_total(const fs::path& ws, std::string_view date) {
  auto r = cost_ledger_day_total(ws, date);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r.ok() ? *r : -1;
}

TEST(CostLedger, DayTotalKeepsEachSessionsLastRecordOfThatDay) {
  test::TempDir ws;
  const std::string today = today_utc_date_string();
  // Blank, space-only and CRLF-ended lines are skipped. For today, A's later 2.5 replaces its
  // earlier 1.0, and B adds 4.0, so 2.5 + 4.0 = 6.5. A's record for the other date plays no part.
  ws.write(".quillhart/cost.jsonl", rec(today, "A", "1.0") + "\n" + rec("2000-01-01", "A", "100.0") + "\n" +
                                        rec(today, "B", "4.0") + "\r\n\n  \n" + rec(today, "A", "2.5") + "\n");
  EXPECT_DOUBLE_EQ(day_total(ws.path(), today), 6.5);
  // Only A's record carries this date, so its 100.0 is the whole total.
  EXPECT_DOUBLE_EQ(day_total(ws.path(), "2000-01-01"), 100.0);
  // A date with no records, or a workspace with no ledger at all, totals zero rather than failing.
  EXPECT_DOUBLE_EQ(day_total(ws.path(), "1999-01-01"), 0.0);
  test::TempDir empty;
  EXPECT_DOUBLE_EQ(day_total(empty.path(), today), 0.0);
}

// Spend that cannot be read is not zero spend: the total fails, and so does
// recording, which leaves the ledger as it was.
TEST(CostLedger, AnUnreadableLedgerHasNoTotalAndTakesNoRecord) {
  const std::string today = today_utc_date_string();
  const std::string good = rec(today, "A", "1") + "\n";
  // `plant` sets up the workspace, and the expected error is checked in two parts: the exact outer
  // message, then a fragment of the full cause chain.
  struct CostLedgerCase {
    std::string name;
    std::function<void(const test::TempDir&)> plant;
    std::string message;  // the error's outermost message, before the path
    std::string cause;    // a part of what follows it
  };
  const std::string corrupt = "corrupt cost ledger at ";
  // Turns ledger text into a planter, so most cases differ only in the text written.
  const auto ledger_text = [](std::string text) {
    return [text](const test::TempDir& ws) { ws.write(".quillhart/cost.jsonl", text); };
  };
  // The cut line keeps 30 bytes, so parsing stops at column 30. The long line is 1 MiB + 1 spaces
  // before `x`, so the length limit trips before any parse. Cases that are not regular files fail
  // at reading, with the `read cost ledger` message rather than the corrupt one.
  const std::vector<CostLedgerCase> cases = {
      {"a line that is no record", ledger_text(good + "garbage\n"), corrupt, "at line 2 column 1"},
      {"invalid bytes", ledger_text(good + "\n\xff\xfe\n"), corrupt, "at line 3 column 1"},
      {"a cut last line", ledger_text(good + rec(today, "B", "2").substr(0, 30)), corrupt, "at line 2 column 30"},
      {"a null cost", ledger_text(good + rec(today, "B", "null") + "\n"), corrupt,
       "line 2: invalid type: null, expected f64 for field `cost_usd`"},
      {"a line over 1 MiB", ledger_text(good + std::string((1 << 20) + 1, ' ') + "x\n"), corrupt,
       "line 2 is too long for a record"},
      {"a FIFO",
       [&](const test::TempDir& ws) {
         fs::create_directories(ws / ".quillhart");
         // The ledger becomes a named pipe; the reader has to refuse it as not a regular file.
         ASSERT_EQ(::mkfifo(cost_ledger_path(ws.path()).c_str(), 0600), 0);
       },
       "read cost ledger ", "not a regular file"},
      {"a directory", [&](const test::TempDir& ws) { fs::create_directories(cost_ledger_path(ws.path())); },
       "read cost ledger ", "Is a directory"},
  };
  for (const CostLedgerCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir ws;
    c.plant(ws);
    const fs::path ledger = cost_ledger_path(ws.path());
    // Only a regular file has text to compare afterwards; the pipe and the directory are not read
    // here.
    const std::string before = fs::is_regular_file(ledger) ? test::read_all(ledger) : "";
    auto total = cost_ledger_day_total(ws.path(), today);
    ASSERT_FALSE(total.ok());
    // The outer message is the prefix plus the ledger path; the cause is searched in the full
    // error chain.
    EXPECT_EQ(total.error().message(), c.message + ledger.string());
    EXPECT_NE(total.error().to_string().find(c.cause), std::string::npos) << total.error().to_string();
    // Recording reads the ledger too, so it must fail with the same outer message instead of
    // appending to spend it cannot total.
    auto recorded = cost_record_spend(ws.path(), "C", 0.5);
    ASSERT_FALSE(recorded.ok());
    EXPECT_EQ(recorded.error().message(), c.message + ledger.string());
    if (fs::is_regular_file(ledger)) {
      // A refused record leaves the ledger's bytes exactly as planted.
      EXPECT_EQ(test::read_all(ledger), before);
    }
    // Nothing but the ledger and the lock is left beside it.
    for (const auto& entry : fs::directory_iterator(ws / ".quillhart")) {
      EXPECT_TRUE(entry.path() == ledger || entry.path().filename() == "cost.lock") << entry.path();
    }
  }
}

// Read through a link, the ledger could be any file; it is refused even
// when the link's target holds valid records.
TEST(CostLedger, ALinkedLedgerIsUnreadable) {
  test::TempDir ws;
  const std::string today = today_utc_date_string();
  const fs::path target = ws.write("elsewhere.jsonl", rec(today, "A", "1") + "\n");
  fs::create_directories(ws / ".quillhart");
  // The link's target holds a valid record for today, yet the total still fails.
  fs::create_symlink(target, cost_ledger_path(ws.path()));
  auto total = cost_ledger_day_total(ws.path(), today);
  ASSERT_FALSE(total.ok());
  EXPECT_EQ(total.error().message(), "read cost ledger " + cost_ledger_path(ws.path()).string());
}

TEST(CostLedger, RecordingAppendsAndReturnsTodaysTotal) {
  test::TempDir ws;
  // The first record on an empty ledger returns its own cost as today's total.
  auto first = cost_record_spend(ws.path(), "s1", 1.25);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_DOUBLE_EQ(*first, 1.25);
  auto second = cost_record_spend(ws.path(), "s2", 2.0);
  ASSERT_TRUE(second.ok());
  EXPECT_DOUBLE_EQ(*second, 3.25);
  auto again = cost_record_spend(ws.path(), "s1", 1.5);  // a running total replaces the earlier one
  ASSERT_TRUE(again.ok());
  // s1's 1.5 replaces its 1.25, so the total is 1.5 + 2.0 = 3.5, not 4.75.
  EXPECT_DOUBLE_EQ(*again, 3.5);

  const fs::path ledger = cost_ledger_path(ws.path());
  const std::string text = test::read_all(ledger);
  const std::string today = today_utc_date_string();
  // The first line must start at offset 0 in the fixed written form: key order date, session_id,
  // cost_usd, ts, with 1.25 printed as is.
  EXPECT_EQ(text.find("{\"date\":\"" + today + "\",\"session_id\":\"s1\",\"cost_usd\":1.25,\"ts\":"), 0u);
  // Three recordings give three lines: earlier lines are never rewritten, only superseded by later
  // ones.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  struct stat st {};
  ASSERT_EQ(::stat(ledger.c_str(), &st), 0);
  // Only the owner may read or write the ledger.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it, only the lock.
  for (const auto& entry : fs::directory_iterator(ledger.parent_path())) {
    EXPECT_TRUE(entry.path() == ledger || entry.path().filename() == "cost.lock") << entry.path();
  }
}

TEST(CostLedger, ALastLineWithoutLineEndGetsOneBeforeTheNewRecord) {
  test::TempDir ws;
  const std::string today = today_utc_date_string();
  // The first line ends in CRLF and the last has no line end at all.
  ws.write(".quillhart/cost.jsonl", rec(today, "A", "1") + "\r\n" + rec(today, "B", "2"));
  auto total = cost_record_spend(ws.path(), "C", 0.5);
  ASSERT_TRUE(total.ok());
  // Worked total: 1 + 2 + 0.5 = 3.5, so the line without an end was still read as a whole record.
  EXPECT_DOUBLE_EQ(*total, 3.5);
  const std::string text = test::read_all(cost_ledger_path(ws.path()));
  // Compares the prefix of A, its CRLF (2 bytes), B, and one added LF (1 byte). The existing CRLF
  // is kept, and only a bare LF is inserted before the new record.
  EXPECT_EQ(text.substr(0, rec(today, "A", "1").size() + 2 + rec(today, "B", "2").size() + 1),
            rec(today, "A", "1") + "\r\n" + rec(today, "B", "2") + "\n");
}

// A non-finite estimate written to the ledger made every later reading of
// it fail, which paused every session of the workspace.
TEST(CostLedger, ANonFiniteCostIsNeverRecorded) {
  test::TempDir ws;
  const std::string today = today_utc_date_string();
  ws.write(".quillhart/cost.jsonl", rec(today, "A", "1") + "\n");
  // NaN and both infinities are each refused at serialization, before anything is written.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    auto r = cost_record_spend(ws.path(), "B", bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "serialize cost record: cost estimate is not a finite number");
  }
  // The ledger is unchanged after all three refusals.
  EXPECT_EQ(test::read_all(cost_ledger_path(ws.path())), rec(today, "A", "1") + "\n");
  auto next = cost_record_spend(ws.path(), "B", 2.0);
  ASSERT_TRUE(next.ok()) << next.error().to_string();
  // A finite cost still records afterwards: 1 + 2 = 3.
  EXPECT_DOUBLE_EQ(*next, 3.0);
}

TEST(CostLedger, NeverWritesThroughSymbolicLinks) {
  test::TempDir ws;
  test::TempDir elsewhere;
  fs::create_directories(ws / ".quillhart");
  // The ledger path is a dangling link into another workspace's folder.
  fs::create_symlink(elsewhere / "target.jsonl", ws / ".quillhart" / "cost.jsonl");
  auto r = cost_record_spend(ws.path(), "A", 1.0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "write " + cost_ledger_path(ws.path()).string() +
                                       ": refusing to write through symlink " +
                                       cost_ledger_path(ws.path()).string());
  // The link's target was never created.
  EXPECT_FALSE(fs::exists(elsewhere / "target.jsonl"));

  test::TempDir ws2;
  // Here it is the `.quillhart` folder itself that is a link.
  fs::create_directory_symlink(elsewhere.path(), ws2 / ".quillhart");
  auto r2 = cost_record_spend(ws2.path(), "A", 1.0);
  ASSERT_FALSE(r2.ok());
  EXPECT_NE(r2.error().to_string().find("refusing to write through symlink"), std::string::npos);
  // Nothing reaches the linked folder, or at least no ledger does.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()) || !fs::exists(elsewhere / "cost.jsonl"));
}

TEST(CostLedger, RecordJsonRoundTrip) {
  const CostRecord r{"2026-05-01", "sess", 0.0, 1714567890};
  auto text = cost_record_to_json(r);
  ASSERT_TRUE(text.ok());
  // Zero is written as `0.0`, not `0`, and the keys come in the fixed order.
  EXPECT_EQ(*text, R"({"date":"2026-05-01","session_id":"sess","cost_usd":0.0,"ts":1714567890})");
  auto back = cost_record_from_json(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, r);
  // A missing `ts` is refused, while an unknown extra key is accepted.
  EXPECT_FALSE(cost_record_from_json(R"({"date":"d","session_id":"s","cost_usd":1})").ok());
  EXPECT_TRUE(cost_record_from_json(R"({"date":"d","session_id":"s","cost_usd":1,"ts":2,"extra":true})").ok());
}

// What a ledger line may hold. Lines in the written form take the quick
// path; every other line is the strict reader's, and either way the result
// (record or message) is exactly the strict reader's.
TEST(CostLedger, LinesAreReadAsTheStrictReaderReadsThem) {
  const std::string w = R"({"date":"2026-05-01","session_id":"s1","cost_usd":0.25,"ts":1714567890})";
  const CostRecord written{"2026-05-01", "s1", 0.25, 1714567890};
  // Swaps the `#` marker for a NUL byte, which a raw string literal cannot hold directly.
  const auto with_nul = [](std::string line) {
    line[line.find('#')] = '\0';
    return line;
  };
  enum Path { kQuick, kStrict };
  struct CostLedgerCase {
    std::string name;
    std::string line;
    Path path;
    std::optional<CostRecord> record;  // nothing: refused
    std::string error;                 // a part of the refusal
  };
  // Only the exact written shape takes the quick path: any key order, spaces, exponent costs, and
  // `ts` up to the 64-bit maximum. Integer costs, extra or escaped keys, tabs, non-ASCII text, and
  // every refusal go to the strict reader.
  const std::vector<CostLedgerCase> cases = {
      {"written form", w, kQuick, written, ""},
      {"keys in another order", R"({"ts":1714567890,"cost_usd":0.25,"session_id":"s1","date":"2026-05-01"})", kQuick,
       written, ""},
      {"spaces between tokens", R"( { "date" : "2026-05-01" , "session_id" : "s1" , "cost_usd" : 0.25 , "ts" : 1714567890 } )",
       kQuick, written, ""},
      {"exponent cost", R"({"date":"d","session_id":"s","cost_usd":1e-05,"ts":0})", kQuick,
       CostRecord{"d", "s", 1e-05, 0}, ""},
      {"largest ts", R"({"date":"d","session_id":"s","cost_usd":0.0,"ts":18446744073709551615})", kQuick,
       CostRecord{"d", "s", 0.0, std::numeric_limits<uint64_t>::max()}, ""},
      {"integer cost", R"({"date":"d","session_id":"s","cost_usd":3,"ts":2})", kStrict, CostRecord{"d", "s", 3, 2}, ""},
      {"another key", R"({"date":"d","session_id":"s","cost_usd":0.5,"ts":2,"model":"m"})", kStrict,
       CostRecord{"d", "s", 0.5, 2}, ""},
      {"escaped key", R"({"d\u0061te":"d","session_id":"s","cost_usd":0.5,"ts":2})", kStrict,
       CostRecord{"d", "s", 0.5, 2}, ""},
      {"tab between tokens", "{\"date\":\"d\",\t\"session_id\":\"s\",\"cost_usd\":0.5,\"ts\":2}", kStrict,
       CostRecord{"d", "s", 0.5, 2}, ""},
      {"non-ASCII id", "{\"date\":\"d\",\"session_id\":\"s\xC3\xA9\",\"cost_usd\":0.5,\"ts\":2}", kStrict,
       CostRecord{"d", "s\xC3\xA9", 0.5, 2}, ""},
      {"key twice", R"({"date":"d","session_id":"s","cost_usd":0.5,"ts":2,"ts":3})", kStrict, std::nullopt,
       "duplicate field `ts`"},
      {"other key twice", R"({"date":"d","session_id":"s","cost_usd":0.5,"ts":2,"x":1,"x":1})", kStrict, std::nullopt,
       "duplicate field `x`"},
      {"missing ts", R"({"date":"d","session_id":"s","cost_usd":0.5})", kStrict, std::nullopt, "missing field `ts`"},
      {"negative ts", R"({"date":"d","session_id":"s","cost_usd":0.5,"ts":-1})", kStrict, std::nullopt, "ts"},
      {"fractional ts", R"({"date":"d","session_id":"s","cost_usd":0.5,"ts":2.0})", kStrict, std::nullopt, "ts"},
      {"ts beyond 64 bits", R"({"date":"d","session_id":"s","cost_usd":0.5,"ts":18446744073709551616})", kStrict,
       std::nullopt, ""},
      {"cost beyond 64-bit integers", R"({"date":"d","session_id":"s","cost_usd":123456789012345678901234567890,"ts":2})",
       kStrict, std::nullopt, ""},
      {"cost out of range", R"({"date":"d","session_id":"s","cost_usd":1e400,"ts":2})", kStrict, std::nullopt, ""},
      {"cost as text", R"({"date":"d","session_id":"s","cost_usd":"0.5","ts":2})", kStrict, std::nullopt, "cost_usd"},
      {"null cost", R"({"date":"d","session_id":"s","cost_usd":null,"ts":2})", kStrict, std::nullopt, "cost_usd"},
      {"date a number", R"({"date":20260501,"session_id":"s","cost_usd":0.5,"ts":2})", kStrict, std::nullopt, "date"},
      {"something after the object", w + " x", kStrict, std::nullopt, "line 7"},
      {"two objects", w + w, kStrict, std::nullopt, "line 7"},
      {"an array", "[" + w + "]", kStrict, std::nullopt, "struct CostRecord"},
      {"a cut line", w.substr(0, 40), kStrict, std::nullopt, "line 7"},
      {"a missing comma", R"({"date":"d" "session_id":"s","cost_usd":0.5,"ts":2})", kStrict, std::nullopt, "line 7"},
      {"invalid UTF-8", "{\"date\":\"d\",\"session_id\":\"\xff\",\"cost_usd\":0.5,\"ts\":2}", kStrict, std::nullopt,
       ""},
      {"a NUL byte", with_nul(R"({"date":"d","session_id":"a#b","cost_usd":0.5,"ts":2})"), kStrict, std::nullopt, ""},
  };
  for (const CostLedgerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The quick reader yields a value only for lines it takes; otherwise it is empty and the line
    // falls to the strict reader.
    EXPECT_EQ(cost_record_from_written_line(c.line).has_value(), c.path == kQuick);
    const auto got = cost_record_from_json(c.line, 7);
    const auto strict = cost_record_from_json_strict(c.line, 7);
    // Both readers must agree on success or failure before their values or messages are compared.
    ASSERT_EQ(got.ok(), strict.ok());
    if (c.record) {
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_EQ(*got, *c.record);
      EXPECT_EQ(*strict, *c.record);
    } else {
      ASSERT_FALSE(got.ok());
      // A refusal must carry the strict reader's exact message, whichever path ran.
      EXPECT_EQ(got.error().to_string(), strict.error().to_string());
      EXPECT_NE(got.error().to_string().find(c.error), std::string::npos) << got.error().to_string();
    }
  }
}

TEST(CostLedger, UtcDates) {
  EXPECT_EQ(utc_date_string(0), "1970-01-01");
  // 1714608000 falls on a UTC midnight, so the second before it belongs to the previous date.
  EXPECT_EQ(utc_date_string(1714608000 - 1), "2024-05-01");
  EXPECT_EQ(utc_date_string(1714608000), "2024-05-02");
  // Today's date is always ten characters in the YYYY-MM-DD form.
  EXPECT_EQ(today_utc_date_string().size(), 10u);
}

}  // namespace
}  // namespace qh
