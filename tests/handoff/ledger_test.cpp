/*
 * Tests the ledger's storage layer directly. It covers creating the per-workspace `.quillhart`
 * directory and lock, encoding each receipt as one JSON line with a fixed key order, and strict
 * line parsing. It also covers reading the file back, where the last line for each id wins and
 * results run newest first. Every read and append takes a lock from `ledger_lock`: the fixture
 * helpers hold it for a single call, while the cross-process tests hold it across a read and the
 * append that follows. Damaged input, such as bad lines, a cut-off final line, links and a FIFO,
 * must be skipped or refused without altering what is already stored.
 */
#include "handoff/ledger.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "ledger_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

LedgerEntry entry(std::string id, uint64_t ts, LedgerStatus status = LedgerStatus::prepared()) {
  return test::sample_receipt(std::move(id), ts, std::move(status));
}

// No line feed is added here; tests that build file contents append "\n" themselves.
std::string line_of(const LedgerEntry& e) { return ledger_entry_to_json_line(e).value(); }

unsigned mode_of(const fs::path& p) { return test::file_mode(p); }

class Ledger : public ::testing::Test {
 protected:
  fs::path ws() const { return tmp_.path(); }
  fs::path file() const { return ledger_path(ws()); }
  void write_raw(const std::string& content) const { tmp_.write(".quillhart/ledger.jsonl", content); }

  // Failures are recorded with EXPECT rather than ASSERT so the helper can still return a value; a
  // failed read yields an empty list.
  std::vector<LedgerEntry> read(std::optional<uint64_t> limit = std::nullopt) const {
    auto lock = ledger_lock(ws());
    EXPECT_TRUE(lock.ok());
    auto r = ledger_read_entries(lock.value(), ws(), limit);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? r.value() : std::vector<LedgerEntry>{};
  }
  Status append(const LedgerEntry& e) const {
    // The lock lasts only for this one append; a failure to lock is returned as the status.
    QH_TRY_ASSIGN(lock, ledger_lock(ws()));
    return ledger_append_entry(lock, ws(), e);
  }
  std::vector<std::string> ids(const std::vector<LedgerEntry>& es) const {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.id);
    return out;
  }

  TempDir tmp_;
};

TEST_F(Ledger, NewReceiptDefaults) {
  const LedgerEntry a = ledger_entry_new({.source_agent = "claude", .fidelity = "partial"});
  const LedgerEntry b = ledger_entry_new({});
  // The id is 36 characters and differs between two calls, so each new receipt is distinct.
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_NE(a.id, b.id);
  // The timestamp comes from the clock, so it is past 1700000000.
  EXPECT_GT(a.ts, 1700000000u);
  EXPECT_EQ(a.kind, "handoff");
  EXPECT_EQ(a.status, LedgerStatus::prepared());
  // Options not given take their defaults: no note, not automatic, no chain id.
  EXPECT_FALSE(a.note_present);
  EXPECT_FALSE(a.auto_);
  EXPECT_EQ(a.chain_id, std::nullopt);
  EXPECT_EQ(a.fidelity, "partial");
}

TEST_F(Ledger, LineFormatHasEveryKeyInOrder) {
  LedgerEntry e = entry("id-1", 42, LedgerStatus::failed("boom \"x\"\n"));
  // Redactions are inserted as jwt then api_key_prefix but come out ordered by key in the line.
  e.redactions = {{"jwt", 1}, {"api_key_prefix", 2}};
  e.limitations = {"one"};
  // Every key is written even when its value is empty or null, so all lines share one layout.
  EXPECT_EQ(line_of(e),
            R"({"id":"id-1","ts":42,"kind":"handoff","status":{"state":"failed","reason":"boom \"x\"\n"},)"
            R"("source_agent":"claude","source_session":"sess","target_agent":"codex","workspace":"/w",)"
            R"("git_branch":null,"git_head":null,"handoff_path":"/w/.quillhart/handoff.md",)"
            R"("prompt_sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","fidelity":"full",)"
            R"("limitations":["one"],"redactions":{"api_key_prefix":2,"jwt":1},"note_present":false,)"
            R"("chain_id":null,"auto":false})");
  auto back = ledger_entry_from_json_line(line_of(e));
  ASSERT_TRUE(back.has_value());
  // Parsing the line gives back an equal entry.
  EXPECT_EQ(*back, e);
  // A receipt that is not valid text is refused rather than altered.
  e.workspace = "/w/\xFF";
  auto bad = ledger_entry_to_json_line(e);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "could not serialize ledger entry");
}

TEST_F(Ledger, LineParsing) {
  const std::string good = line_of(entry("g", 1));
  // `with` replaces the first occurrence of `from` in `s` (the good line by default) and records a
  // failure if `from` is missing, so a mistyped case cannot silently test the good line again.
  auto with = [&](const std::string& from, const std::string& to, std::string s = "") {
    if (s.empty()) s = good;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // Accepted cases are unknown extra keys, missing git_head and auto, a reason on a prepared
  // state, and trailing whitespace. Refused cases are: a failed state without a reason; a state in
  // other letter case; a ts that is negative, fractional, in exponent form or past 2^64 − 1; wrong
  // value types; duplicate keys; and trailing text.
  const std::pair<std::string, bool> cases[] = {
      {good, true},
      {with(R"("auto":false)", R"("auto":false,"extra":{"x":[1]})"), true},
      {with(R"(,"auto":false)", "", with(R"("git_head":null,)", "")), true},  // no git_head, no auto
      {with(R"("state":"prepared")", R"("reason":7,"state":"prepared")"), true},
      {with(R"("state":"prepared")", R"("state":"failed","reason":"r")"), true},
      {"{not json", false},
      {with(R"("prompt_sha256":)", R"("prompt_sha":)"), false},
      {with(R"("state":"prepared")", R"("state":"Launched")"), false},
      {with(R"("state":"prepared")", R"("state":"failed")"), false},
      {with(R"("ts":1)", R"("ts":-1)"), false},
      {with(R"("ts":1)", R"("ts":1.0)"), false},
      {with(R"("ts":1)", R"("ts":1e0)"), false},
      {with(R"("ts":1)", R"("ts":18446744073709551616)"), false},
      {with(R"("auto":false)", R"("auto":"no")"), false},
      {with(R"("kind":"handoff")", R"("kind":"handoff","kind":"dot")"), false},
      {with(R"("redactions":{})", R"("redactions":{"jwt":-1})"), false},
      {with(R"("limitations":[])", R"("limitations":[1])"), false},
      {with(R"("note_present":false)", R"("note_present":0)"), false},
      {good + " x", false},
      {good + " \t\r", true},
  };
  for (const auto& [line, ok] : cases) EXPECT_EQ(ledger_entry_from_json_line(line).has_value(), ok) << line;
  // cases[2] lacks git_head and auto, which come back as nullopt and false.
  auto minimal = ledger_entry_from_json_line(cases[2].first);
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(minimal->git_head, std::nullopt);
  EXPECT_FALSE(minimal->auto_);
}

TEST_F(Ledger, FirstUseCreatesPrivateStorage) {
  {
    // The braces end this lock's life before `append` takes the lock again below.
    auto lock = ledger_lock(ws());
    ASSERT_TRUE(lock.ok()) << lock.error().to_string();
    // The first lock creates the directory for the owner only (0700) and the lock file as 0600,
    // but no ledger file until something is appended.
    EXPECT_EQ(mode_of(ws() / ".quillhart"), 0700u);
    EXPECT_EQ(mode_of(ws() / ".quillhart" / "ledger.lock"), 0600u);
    EXPECT_TRUE(ledger_read_entries(lock.value(), ws()).value().empty());
    EXPECT_FALSE(fs::exists(file()));
  }
  ASSERT_TRUE(append(entry("a", 1)).ok());
  // The first append creates the file as 0600 and writes the line with its line feed.
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(test::read_all(file()), line_of(entry("a", 1)) + "\n");
}

TEST_F(Ledger, RefusesStorageThatIsNotARealDirectory) {
  fs::create_directories(ws() / "elsewhere");
  // A symlink in place of `.quillhart` is refused even though it points at a real directory.
  fs::create_directory_symlink(ws() / "elsewhere", ws() / ".quillhart");
  auto lock = ledger_lock(ws());
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().message(), "Ledger storage must be a real directory");
}

TEST_F(Ledger, RefusesLinkedLedgerFilesWithoutWriting) {
  ASSERT_TRUE(append(entry("a", 1)).ok());
  const std::string before = test::read_all(file());

  // A second hard name gives the ledger a link count of two, and the append is refused before
  // writing.
  fs::create_hard_link(file(), ws() / "second-name");
  auto r = append(entry("b", 2));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Ledger file must be regular and not hard-linked");
  EXPECT_EQ(test::read_all(file()), before);
  fs::remove(ws() / "second-name");

  const fs::path real = tmp_.write("real.jsonl", before);
  fs::remove(file());
  // A symlinked ledger fails to open, and the file it points to stays untouched.
  fs::create_symlink(real, file());
  r = append(entry("b", 2));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "could not open ledger " + file().string());
  EXPECT_EQ(test::read_all(real), before);
}

TEST_F(Ledger, LastLineOfAnIdWinsAndNewestComesFirst) {
  // Id a appears at ts 100 and later at ts 50 as launched. The later line wins, so a sorts last
  // with ts 50. b (300) leads, and c and d tie at 200 and come out here in file order.
  write_raw(line_of(entry("a", 100)) + "\n" + line_of(entry("b", 300)) + "\n" + line_of(entry("c", 200)) + "\n" +
            line_of(entry("a", 50, LedgerStatus::launched())) + "\n" + line_of(entry("d", 200)) + "\n");
  const auto es = read();
  EXPECT_EQ(ids(es), (std::vector<std::string>{"b", "c", "d", "a"}));
  EXPECT_EQ(es.back().status, LedgerStatus::launched());
  EXPECT_EQ(es.back().ts, 50u);
  // A limit keeps the first entries of that order, and 0 yields none.
  EXPECT_EQ(ids(read(2)), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(read(0).empty());
}

TEST_F(Ledger, BadLinesAreSkippedAndTheRestRead) {
  // Blank and whitespace-only lines are skipped silently. `{broken` and the non-UTF-8 line are
  // logged and skipped. The CRLF line is still read, and so is the final line without a line feed.
  write_raw("\n   \n{broken\n" + line_of(entry("a", 1)) + "\r\n" + "\xFF\xFE not text\n" +
            line_of(entry("b", 2)));  // the last line has no line feed
  test::LogCapture log;
  EXPECT_EQ(ids(read()), (std::vector<std::string>{"b", "a"}));
  // The two bad lines each say why they were passed over; blank lines are no failure.
  EXPECT_EQ(log.count_with({"line"}), 2u) << log.dump();
  EXPECT_EQ(log.count_with({"passed over: not UTF-8"}), 1u) << log.dump();
  EXPECT_EQ(log.count_with({"passed over: syntax error"}), 1u) << log.dump();
}

// A writer killed in the middle of an append leaves an unterminated last line,
// possibly cut inside a character. Nothing already written may be lost, and
// the next receipt must land on a line of its own rather than be glued on.
TEST_F(Ledger, InterruptedAppendLosesNothingAndTheNextAppendIsClean) {
  LedgerEntry half = entry("half", 5);
  half.source_session = "s\xC3\xA9" "ance";  // "séance"
  const std::string half_line = line_of(half);
  // Adding 1 puts the cut after the first byte of the two-byte character, so the tail is neither
  // complete JSON nor valid UTF-8.
  const size_t cut = half_line.find("\xC3\xA9") + 1;  // inside the two-byte character
  write_raw(line_of(entry("a", 1)) + "\n" + half_line.substr(0, cut));

  // The cut line is skipped on read, and the whole line before it survives.
  EXPECT_EQ(ids(read()), (std::vector<std::string>{"a"}));
  ASSERT_TRUE(append(entry("b", 2)).ok());
  EXPECT_EQ(ids(read()), (std::vector<std::string>{"b", "a"}));
  // The append first ends the cut line with a line feed, so b lands on a line of its own; the cut
  // bytes stay in the file.
  EXPECT_EQ(test::read_all(file()),
            line_of(entry("a", 1)) + "\n" + half_line.substr(0, cut) + "\n" + line_of(entry("b", 2)) + "\n");
  // Appends after that keep working and read back newest first.
  ASSERT_TRUE(append(entry("c", 3)).ok());
  EXPECT_EQ(ids(read()), (std::vector<std::string>{"c", "b", "a"}));
}

TEST_F(Ledger, AReadOfSomethingOtherThanAFileFailsWithoutBlocking) {
  fs::create_directories(ws() / ".quillhart");
  // A FIFO at the ledger path would block a plain open for reading until a writer appears; the
  // read must fail with an error instead.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  auto lock = ledger_lock(ws());
  ASSERT_TRUE(lock.ok());
  auto r = ledger_read_entries(lock.value(), ws());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "could not read ledger " + file().string());
}

// Waits for every child and tells whether all of them exited with 0.
bool all_children_succeeded(const std::vector<pid_t>& pids) {
  bool ok = true;
  for (pid_t pid : pids) {
    int status = 0;
    // Every pid is waited for even after a failure, so no child is left unreaped. A wait error, a
    // death by signal or a nonzero exit code each make the result false.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
  }
  return ok;
}

TEST_F(Ledger, AppendsFromManyProcessesAreAllKept) {
  // 6 children × 15 appends gives 90 receipts.
  constexpr int kChildren = 6;
  constexpr int kEach = 15;
  std::vector<pid_t> pids;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child ends through `_exit` and runs no test-framework or static teardown copied from the
    // parent. It reports only through its exit code.
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kEach; ++i) {
        LedgerEntry e = entry(std::to_string(c) + "-" + std::to_string(i), 1);
        // 40 strings of 200 bytes make each line about 8 KB, long enough that appends not written
        // whole under the lock could interleave.
        e.limitations.assign(40, std::string(200, static_cast<char>('a' + c)));  // long lines
        ok = ok && append(e).ok();
      }
      ::_exit(ok ? 0 : 1);
    }
    pids.push_back(pid);
  }
  ASSERT_TRUE(all_children_succeeded(pids));
  const auto es = read();
  // The ids "c-i" are all distinct, so all 90 survive the last-line-wins collapse.
  EXPECT_EQ(es.size(), static_cast<size_t>(kChildren * kEach));
  // Every line is one whole receipt: no two appends interleaved.
  std::ifstream in(file());
  size_t lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    EXPECT_TRUE(ledger_entry_from_json_line(line).has_value()) << line.substr(0, 80);
  }
  // A line count equal to the receipt count, with every line parsing, means no line was split or
  // merged.
  EXPECT_EQ(lines, static_cast<size_t>(kChildren * kEach));
}

// Read-modify-append under one lock: each process reads the highest counter
// and appends the next. Without exclusion two would append the same number.
TEST_F(Ledger, TheLockSerialisesReadModifyAppendAcrossProcesses) {
  constexpr int kChildren = 5;
  constexpr int kEach = 8;
  std::vector<pid_t> pids;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kEach && ok; ++i) {
        // The lock is held from the read through the append, so no other child can append in
        // between.
        auto lock = ledger_lock(ws());
        if (!lock.ok()) ::_exit(1);
        auto es = ledger_read_entries(lock.value(), ws());
        if (!es.ok()) ::_exit(1);
        // The first entry has the highest ts, so the next counter is one past it, or 1 on an empty
        // ledger.
        const uint64_t next = es.value().empty() ? 1 : es.value().front().ts + 1;
        ::usleep(200);
        // The id repeats the counter, so two children appending the same number would share an id
        // and collapse to one entry.
        ok = ledger_append_entry(lock.value(), ws(), entry("n" + std::to_string(next), next)).ok();
      }
      ::_exit(ok ? 0 : 1);
    }
    pids.push_back(pid);
  }
  ASSERT_TRUE(all_children_succeeded(pids));
  const auto es = read();
  // 5 × 8 = 40 distinct counters, 1 through 40, must all be present, and the newest must hold 40.
  ASSERT_EQ(es.size(), static_cast<size_t>(kChildren * kEach));
  EXPECT_EQ(es.front().ts, static_cast<uint64_t>(kChildren * kEach));
}

}  // namespace
}  // namespace qh
