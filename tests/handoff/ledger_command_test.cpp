/*
 * Exercises the ledger command and the receipt update against a real temporary workspace. Entries
 * are written straight into `.quillhart/ledger.jsonl` as JSON lines. The command's `ls` and
 * `export` forms or `ledger_update_receipt` then run, and the tests check the printed text, the
 * files on disk and the entries read back under the ledger lock. The fixture's `run` captures
 * standard output and passes a failed command back as an error result, so each test can compare
 * exact output or exact error messages. Updates add lines and never rewrite old ones, and exports
 * refuse links and the live ledger itself.
 */
#include "handoff/ledger_command.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <sstream>

#include "handoff/ledger.h"
#include "handoff/ledger_update.h"
#include "ledger_fixture.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

LedgerEntry command_entry(std::string id, uint64_t ts, LedgerStatus status = LedgerStatus::prepared()) {
  // The digest is 16 hex digits followed by 48 'f's, 64 characters in all, so the listing's
  // shortening to its first 12 characters ("0123456789ab") is visible.
  return test::sample_receipt(std::move(id), ts, std::move(status), "0123456789abcdef" + std::string(48, 'f'));
}

// The serializer returns a line without its line feed, so one is added here; concatenating these
// gives a well-formed ledger file.
std::string command_line_of(const LedgerEntry& e) { return ledger_entry_to_json_line(e).value() + "\n"; }

class LedgerCommandTest : public ::testing::Test {
 protected:
  fs::path ws() const { return tmp_.path(); }
  fs::path ledger() const { return ledger_path(ws()); }
  void write_ledger(const std::string& content) const { tmp_.write(".quillhart/ledger.jsonl", content); }

  std::vector<LedgerEntry> read_all_entries() const {
    // Reading requires the lock, so it is taken first; both results go straight through `value()`,
    // so this helper is meant only for states where locking and reading succeed.
    auto lock = ledger_lock(ws());
    return ledger_read_entries(lock.value(), ws()).value();
  }
  Result<std::string> run(LedgerCommand cmd) const {
    std::ostringstream out, err;
    CommandContext ctx{out, err, ws(), ws() / "home", false, {}};
    // On failure the command's error is returned as is and the captured text is dropped; on
    // success only standard output is returned, never the error stream.
    QH_TRY_STATUS(ledger_command_run(cmd, ctx));
    return out.str();
  }
  // The default limit of 20 is above any ledger size written here, so `ls()` lists every current
  // receipt.
  static LedgerCommand ls(uint64_t limit = 20) { return {LedgerCommand::Ls{limit}}; }
  static LedgerCommand export_to(fs::path p) { return {LedgerCommand::Export{std::move(p)}}; }

  TempDir tmp_;
};

TEST_F(LedgerCommandTest, UpdatingTwiceKeepsEveryLineAndReadsTheLast) {
  write_ledger(command_line_of(command_entry("r1", 100)));
  // Each update appends a fresh line for r1 with the new status and a new time, leaving earlier
  // lines in place.
  ASSERT_TRUE(ledger_update_receipt(ws(), "r1", LedgerStatus::failed("first")).ok());
  ASSERT_TRUE(ledger_update_receipt(ws(), "r1", LedgerStatus::launched()).ok());
  std::istringstream lines(test::read_all(ledger()));
  int count = 0;
  for (std::string l; std::getline(lines, l);) count += l.find(R"("id":"r1")") != std::string::npos;
  // One seeded line plus one line per update.
  EXPECT_EQ(count, 3);
  const auto es = read_all_entries();
  // Reading collapses the three lines to one entry, the last one written.
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0].status, LedgerStatus::launched());
  // The update stamps a new time, which is past the seeded 100.
  EXPECT_GT(es[0].ts, 100u);
  // Everything but status and time is carried over.
  LedgerEntry want = command_entry("r1", es[0].ts, LedgerStatus::launched());
  EXPECT_EQ(es[0], want);
}

TEST_F(LedgerCommandTest, UpdateFindsReceiptsInArchivesAndLeavesThemAlone) {
  write_ledger(command_line_of(command_entry("other", 1)));
  LedgerEntry older = command_entry("r1", 100);
  older.kind = "older";
  LedgerEntry newer = command_entry("r1", 200);
  newer.kind = "newer";
  const std::string a = command_line_of(older);
  // Archive b starts with a line that is not JSON and one that is not UTF-8; the update must skip
  // both and still find r1 below them.
  const std::string b = "garbage\n\xFF\n" + command_line_of(newer);
  tmp_.write(".quillhart/ledger-export-a.jsonl", a);
  tmp_.write(".quillhart/ledger-export-b.jsonl", b);
  // Names and kinds that are not archives are never read.
  LedgerEntry decoy = command_entry("r1", 900);
  decoy.kind = "decoy";
  tmp_.write(".quillhart/ledger-export-x.json", command_line_of(decoy));
  tmp_.write(".quillhart/ledger-export-d.jsonl/inner", command_line_of(decoy));
  const fs::path outside = tmp_.write("outside.jsonl", command_line_of(decoy));
  // The decoys carry ts 900, the newest of all, so picking any of them would show up as kind
  // "decoy".
  fs::create_symlink(outside, ws() / ".quillhart" / "ledger-export-l.jsonl");

  ASSERT_TRUE(ledger_update_receipt(ws(), "r1", LedgerStatus::acked()).ok());
  const auto es = read_all_entries();
  // The live ledger held only "other"; the update appends the found receipt there, so two entries
  // come back.
  ASSERT_EQ(es.size(), 2u);
  // r1 sorts first because its new timestamp is far past the "other" receipt's 1.
  EXPECT_EQ(es[0].id, "r1");
  EXPECT_EQ(es[0].status, LedgerStatus::acked());
  // Every archive is searched, and the newest copy wins.
  EXPECT_EQ(es[0].kind, "newer");
  // Archives are read but left byte for byte as they were.
  EXPECT_EQ(test::read_all(ws() / ".quillhart" / "ledger-export-a.jsonl"), a);
  EXPECT_EQ(test::read_all(ws() / ".quillhart" / "ledger-export-b.jsonl"), b);
}

TEST_F(LedgerCommandTest, UpdateOfAnUnknownIdFailsAndAppendsNothing) {
  auto r = ledger_update_receipt(ws(), "nope", LedgerStatus::launched());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no ledger entry with id nope");
  EXPECT_TRUE(fs::is_directory(ws() / ".quillhart"));  // the lock made it
  // A failed update appends nothing, so the ledger file is never created.
  EXPECT_FALSE(fs::exists(ledger()));
}

TEST_F(LedgerCommandTest, ListingFormat) {
  // Redaction counts are summed in the listing, so 2 + 3 shows as redactions=5, and the failure
  // reason is not printed.
  LedgerEntry zero = command_entry("z", 0, LedgerStatus::failed("secret reason"));
  zero.redactions = {{"a", 2}, {"b", 3}};
  // A digest shorter than 12 characters is printed whole, as "abc".
  LedgerEntry shortsha = command_entry("s", 1700000000, LedgerStatus::unconfirmed("x"));
  shortsha.prompt_sha256 = "abc";
  shortsha.fidelity = "engine-package";
  LedgerEntry split = command_entry("m", 1, LedgerStatus::acked());
  split.prompt_sha256 = "12345678901\xE2\x82\xAC" "5";  // the 12th byte falls inside a character
  split.source_agent = "evil\x1b[2J";
  write_ledger(command_line_of(zero) + command_line_of(shortsha) + command_line_of(split));
  auto out = run(ls());
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  // Rows run newest first by ts (1700000000, then 1, then 0), and the status column is padded to
  // the width of "unconfirmed". The split digest is cut back to 11 bytes so that no partial
  // character is printed.
  EXPECT_EQ(out.value(),
            "2023-11-14 22:13  claude \u2192 codex  unconfirmed fidelity=engine-package redactions=0 sha256=abc\n"
            "1970-01-01 00:00  evil\\u{1b}[2J \u2192 codex  acked       fidelity=full redactions=0 sha256=12345678901\n"
            "1970-01-01 00:00  claude \u2192 codex  failed      fidelity=full redactions=5 sha256=0123456789ab\n");
  // A limit of 1 keeps only the newest row.
  EXPECT_EQ(run(ls(1)).value(),
            "2023-11-14 22:13  claude \u2192 codex  unconfirmed fidelity=engine-package redactions=0 sha256=abc\n");
}

TEST_F(LedgerCommandTest, ListingAnEmptyWorkspacePrintsNothingAndSetsUpStorage) {
  // Listing sets up the storage and its lock file even when no ledger exists, and prints nothing.
  auto out = run(ls());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value(), "");
  EXPECT_TRUE(fs::exists(ws() / ".quillhart" / "ledger.lock"));
}

TEST_F(LedgerCommandTest, ExportWritesCurrentReceiptsNewestFirst) {
  // Three lines hold two ids. a's later line (ts 2, launched) replaces its first one, so the
  // export holds b at ts 3 and then a at ts 2.
  write_ledger(command_line_of(command_entry("a", 1)) + command_line_of(command_entry("b", 3)) + command_line_of(command_entry("a", 2, LedgerStatus::launched())));
  // The target is prefilled with 5000 bytes, so if it were not truncated, trailing 'x's would
  // remain after the exported lines.
  const fs::path target = tmp_.write("out.jsonl", std::string(5000, 'x'));  // longer than the export
  auto out = run(export_to("out.jsonl"));
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  // The path is echoed as the caller gave it, relative here.
  EXPECT_EQ(out.value(), "Exported 2 receipts to out.jsonl\n");
  EXPECT_EQ(test::read_all(target), command_line_of(command_entry("b", 3)) + command_line_of(command_entry("a", 2, LedgerStatus::launched())));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The exported file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An export kept in `.quillhart` is an archive the update can find.
  ASSERT_TRUE(run(export_to(".quillhart/ledger-export-1.jsonl")).ok());
  EXPECT_TRUE(fs::exists(ws() / ".quillhart" / "ledger-export-1.jsonl"));
}

TEST_F(LedgerCommandTest, ExportOfAnEmptyLedgerWritesAnEmptyFile) {
  auto out = run(export_to(ws() / "empty.jsonl"));
  ASSERT_TRUE(out.ok());
  // An absolute target path is echoed unchanged.
  EXPECT_EQ(out.value(), "Exported 0 receipts to " + (ws() / "empty.jsonl").string() + "\n");
  EXPECT_EQ(test::read_all(ws() / "empty.jsonl"), "");
}

TEST_F(LedgerCommandTest, ExportRefusesLinksAndLeavesThemAsTheyWere) {
  write_ledger(command_line_of(command_entry("a", 1)));
  const fs::path victim = tmp_.write("victim.txt", "keep me\n");
  fs::create_symlink(victim, ws() / "link.jsonl");
  auto r = run(export_to("link.jsonl"));
  ASSERT_FALSE(r.ok());
  // A symbolic link at the target fails when the export file is created, before anything is
  // written through it.
  EXPECT_EQ(r.error().message(), "could not create export link.jsonl");
  fs::create_hard_link(victim, ws() / "hard.jsonl");
  r = run(export_to("hard.jsonl"));
  ASSERT_FALSE(r.ok());
  // A second hard name to an existing file is refused, and the cause is appended to the message.
  EXPECT_EQ(r.error().to_string(),
            "could not create export hard.jsonl: Ledger file must be regular and not hard-linked");
  // Neither refusal wrote through its link.
  EXPECT_EQ(test::read_all(victim), "keep me\n");
}

// Exporting onto the live ledger used to truncate it before reading it back
// out: every receipt was lost. However the path reaches the ledger, it is
// refused and the ledger is left exactly as it was.
TEST_F(LedgerCommandTest, ExportOntoTheLiveLedgerIsRefused) {
  write_ledger(command_line_of(command_entry("a", 1)) + command_line_of(command_entry("b", 2)));
  const std::string before = test::read_all(ledger());
  fs::create_directories(ws() / "sub");
  fs::create_directory_symlink(ws() / ".quillhart", ws() / "state-link");
  // Each path names the live ledger differently: relative, absolute, through `..`, through a
  // directory symlink, and with redundant `./` and `//`. All must be recognised as the same file.
  const fs::path aims[] = {
      ".quillhart/ledger.jsonl",
      ledger(),
      "sub/../.quillhart/ledger.jsonl",
      "state-link/ledger.jsonl",
      "./.quillhart//ledger.jsonl",
  };
  for (const auto& aim : aims) {
    auto r = run(export_to(aim));
    ASSERT_FALSE(r.ok()) << aim;
    EXPECT_EQ(r.error().message(),
              "cannot export the ledger onto itself: " + aim.string() + " is the workspace's live ledger");
    EXPECT_EQ(test::read_all(ledger()), before) << aim;
  }
  // After all five refusals, both receipts still read back.
  EXPECT_EQ(read_all_entries().size(), 2u);
}

}  // namespace
}  // namespace qh
