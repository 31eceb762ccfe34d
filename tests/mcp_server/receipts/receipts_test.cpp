// The connector receipt chain: appends, reads, the verification and its
// messages, the filter, and appends from several processes at once.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.h"
#include "mcp_server/receipts/receipts.h"
#include "mcp_server/receipts/receipts_command.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

// Reads the three-receipt fixture and splits it into lines without their line feeds, so tests can
// edit, drop, reorder or repeat single receipts before writing them back; index 0 is the first
// receipt of the chain.
std::vector<std::string> fixture_lines() {
  std::vector<std::string> lines;
  const std::string text = read_all(fixtures_dir() / "mcp" / "receipts_three.jsonl");
  for (std::string_view line : split_lines(text)) {
    lines.emplace_back(line);
  }
  return lines;
}

// Puts a line feed after every entry, the last one included, so the file always ends with one and
// an empty entry becomes a blank line. The file name is the same one the receipts command looks
// for under its directory.
fs::path write_lines(const TempDir& tmp, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return tmp.write("connector-receipts.jsonl", text);
}

// Turns reading and verifying into one string: "ok", the verifier's message, or a read failure
// marked with "read: ". The tables can then compare exact messages and still tell which step
// failed.
std::string verify_error(const fs::path& path) {
  auto receipts = receipts_read_all(path);
  if (!receipts.ok()) return "read: " + receipts.error().to_string();
  auto verified = receipts_verify_chain(*receipts);
  return verified.ok() ? "ok" : verified.error().to_string();
}

// The args list "b" before "a" and "d" before "c", so a written line shows whether keys come out
// sorted. The project defaults to none, which the line records as null.
ReceiptInput input(std::string tool, std::optional<std::string> project = std::nullopt) {
  ReceiptInput in;
  in.client = "codex";
  in.scope = "jobs:read";
  in.tool = std::move(tool);
  in.args = nlohmann::json::parse(R"({"b": [1, 2.5, "x"], "a": {"d": null, "c": true}})");
  in.outcome = "ok";
  in.project = std::move(project);
  return in;
}

// A randomness source that always fails. It is passed to receipts_append to show that a failed
// draw leaves the file as it was.
Result<std::string> receipt_no_randomness(size_t) { return AppError("entropy pool gone"); }

TEST(Receipts, AChainHashedElsewhereVerifies) {
  TempDir tmp;
  const auto path = write_lines(tmp, fixture_lines());
  auto receipts = receipts_read_all(path);
  ASSERT_TRUE(receipts.ok()) << receipts.error().to_string();
  ASSERT_EQ(receipts->size(), 3u);
  EXPECT_EQ(verify_error(path), "ok");
  // The first receipt of a chain points at the fixed genesis hash, not at an empty value.
  EXPECT_EQ((*receipts)[0].prev, kReceiptGenesisHash);
  // The fixture's second line has no project member at all, and it reads back as no value.
  EXPECT_FALSE((*receipts)[1].project.has_value());
  // Written back, every line is the line it was read from.
  const auto lines = fixture_lines();
  // (Line 2 leaves its project out; written back it is null.)
  for (size_t i : {0, 2}) EXPECT_EQ(*receipt_to_line((*receipts)[i]), lines[i]);
}

TEST(Receipts, EditedDeletedAndInsertedLinesAreNamed) {
  const auto lines = fixture_lines();
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string error;
  };
  std::string edited = lines[1];
  // Changing -3 to -4 in the second receipt's args leaves its stored hash stale, so that receipt
  // is the one reported as modified.
  edited.replace(edited.find("\"n\":-3"), 6, "\"n\":-4");
  std::string edited_hash = lines[2];
  // The character third from the end is the last digit of the hash, because the line ends with the
  // closing quote and brace. Swapping 'a' and 'b' always changes it and keeps it a hex digit, so
  // the third receipt no longer matches its own hash.
  edited_hash[edited_hash.size() - 3] = edited_hash[edited_hash.size() - 3] == 'a' ? 'b' : 'a';
  const std::vector<Case> cases = {
      {"args edited", {lines[0], edited, lines[2]},
       "receipt 5c9d2e11-0b7a-4f3e-9a21-6d4e8f0a1b22 (line 2) was modified after it was written"},
      {"line deleted", {lines[0], lines[2]},
       "receipt 9e8d7c6b-5a49-4382-b716-0f1e2d3c4b53 (line 2) does not chain to the previous line"},
      {"line inserted", {lines[0], lines[2], lines[1], lines[2]},
       "receipt 9e8d7c6b-5a49-4382-b716-0f1e2d3c4b53 (line 2) does not chain to the previous line"},
      {"hash edited", {lines[0], lines[1], edited_hash},
       "receipt 9e8d7c6b-5a49-4382-b716-0f1e2d3c4b53 (line 3) was modified after it was written"},
      {"blank lines", {"", lines[0], "  \t", lines[1], "", lines[2], ""}, "ok"},
      {"blank lines before a break", {"", "", lines[0], "", lines[2]},
       "receipt 9e8d7c6b-5a49-4382-b716-0f1e2d3c4b53 (line 2) does not chain to the previous line"},
  };
  // Each case gets a fresh directory, so no file is left over from the case before it.
  for (const Case& c : cases) {
    TempDir tmp;
    EXPECT_EQ(verify_error(write_lines(tmp, c.lines)), c.error) << c.name;
  }
}

// Each bad line follows one good receipt. The line may be unparsable, hold a key twice, lack the
// hash, or be JSON that is not an object. Every one is "corrupt receipt line", and since it is
// also the last line, appends stop too.
TEST(Receipts, LinesThatAreNoReceipts) {
  const auto lines = fixture_lines();
  std::string duplicate = lines[0];
  // Inserting a "tool" member right after the opening brace repeats a key the receipt already has.
  duplicate.insert(1, "\"tool\":\"x\",");
  // Cuts the line just before its hash member and closes the object, so the result is well-formed
  // JSON with no hash.
  std::string no_hash = lines[0].substr(0, lines[0].find(",\"hash\"")) + "}";
  for (const std::string& bad : {std::string("{not json"), duplicate, no_hash, std::string("[1]")}) {
    TempDir tmp;
    const auto path = write_lines(tmp, {lines[0], bad});
    auto read = receipts_read_all(path);
    ASSERT_FALSE(read.ok()) << bad;
    EXPECT_EQ(read.error().message(), "corrupt receipt line") << bad;
    // One corrupt line stops every further receipt, and nothing is added.
    EXPECT_EQ(receipts_append(path, input("t")).error().message(), "corrupt receipt line");
    // The file holds exactly the two lines written, so the refused append added nothing, not even
    // a line feed.
    EXPECT_EQ(read_all(path), lines[0] + "\n" + bad + "\n");
  }
}

// An append reads only the file's last receipt, from its end: whatever ends
// the file, the new receipt chains to the last one, sits on a line of its
// own, and the chain of the whole file still verifies.
TEST(Receipts, AnAppendChainsToTheLastReceiptWhateverEndsTheFile) {
  const auto lines = fixture_lines();
  // A receipt longer than any single read from the end.
  TempDir big_dir;
  // This file does not exist yet; the append below creates it with a single receipt.
  const fs::path big_file = big_dir / "big.jsonl";
  ReceiptInput big = input("big");
  // An argument of 300000 characters makes this one receipt longer than any single read from the
  // end of the file.
  big.args = nlohmann::json{{"text", std::string(300000, 'b')}};
  ASSERT_TRUE(receipts_append(big_file, big).ok());
  std::string big_line = read_all(big_file);
  // Drops the append's own line feed so each case can decide what follows the line.
  big_line.pop_back();
  const std::string hash_key = "\"hash\":\"";
  // Takes the 64 characters after the last "hash":" in the line. Searching from the end picks the
  // receipt's own hash member, which is written last.
  const auto hash_of = [&](const std::string& line) {
    return line.substr(line.rfind(hash_key) + hash_key.size(), 64);
  };
  struct Case {
    std::string name;
    std::string text;
    std::string prev;  // what the new receipt must chain to
    size_t receipts_after;
  };
  const std::string all = lines[0] + "\n" + lines[1] + "\n" + lines[2];
  // receipts_after counts the receipts once the append is done. With carriage-return endings only
  // two fixture lines are written, so the new receipt chains to the second receipt and makes three
  // in all.
  const std::vector<Case> cases = {
      {"empty file", "", std::string(kReceiptGenesisHash), 1},
      {"blank lines only", "\n  \n\t\r\n\n", std::string(kReceiptGenesisHash), 1},
      {"three receipts", all + "\n", hash_of(lines[2]), 4},
      {"no final line feed", all, hash_of(lines[2]), 4},
      {"blank lines after the last", all + "\n\n  \n\r\n", hash_of(lines[2]), 4},
      {"blanks without a line feed", all + "\n  ", hash_of(lines[2]), 4},
      {"carriage return line ends", lines[0] + "\r\n" + lines[1] + "\r\n", hash_of(lines[1]), 3},
      {"a last receipt longer than a read", big_line + "\n", hash_of(big_line), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path path = tmp.write("connector-receipts.jsonl", c.text);
    auto appended = receipts_append(path, input("t"));
    ASSERT_TRUE(appended.ok()) << appended.error().to_string();
    // The returned receipt's prev is the hash it chained to: genesis when no receipt exists,
    // otherwise the hash of the last receipt.
    EXPECT_EQ(appended->prev, c.prev);
    auto read = receipts_read_all(path);
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_EQ(read->size(), c.receipts_after);
    // The receipt read last is the one just appended, so it was written on a line of its own and
    // not joined to trailing blanks or an unterminated line.
    EXPECT_EQ(read->back().hash, appended->hash);
    EXPECT_EQ(verify_error(path), "ok");
  }
}

// Only the last line decides whether an append can chain: a last line that
// is no receipt, however long, stops it and nothing is written; a corrupt
// line further up is left for `mcp receipts` to report.
TEST(Receipts, OnlyTheLastLineStopsAnAppend) {
  const auto lines = fixture_lines();
  // One mebibyte of 'g' with no braces forms a last line far longer than a single read from the
  // end.
  const std::string garbage(1 << 20, 'g');
  // The cases are the garbage line with no line feed, the same line followed by blank lines (which
  // are skipped, so it is still the last line), and the start of a receipt whose id runs 200000
  // digits and never closes.
  for (const std::string& text : {lines[0] + "\n" + garbage, lines[0] + "\n" + garbage + "\n\n",
                                  lines[0] + "\n{\"id\":" + std::string(200000, '1') + "\n"}) {
    TempDir tmp;
    const fs::path path = tmp.write("connector-receipts.jsonl", text);
    auto appended = receipts_append(path, input("t"));
    ASSERT_FALSE(appended.ok());
    EXPECT_EQ(appended.error().message(), "corrupt receipt line");
    // Byte for byte the file is what was written, so a refused append neither truncates nor adds.
    EXPECT_EQ(read_all(path), text);
  }
  // The clean fixture is read once only to learn the last receipt's hash, which the append below
  // must chain to.
  TempDir fixture_dir;
  auto fixture = receipts_read_all(write_lines(fixture_dir, lines));
  ASSERT_TRUE(fixture.ok()) << fixture.error().to_string();
  TempDir tmp;
  // The corrupt line sits second, not last, so the append still reads a valid last receipt and
  // chains to it.
  const fs::path path = write_lines(tmp, {lines[0], "{not json", lines[1], lines[2]});
  auto appended = receipts_append(path, input("t"));
  ASSERT_TRUE(appended.ok()) << appended.error().to_string();
  EXPECT_EQ(appended->prev, fixture->back().hash);
  auto read = receipts_read_all(path);
  // Reading the whole file still reports the corrupt line the append let pass.
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "corrupt receipt line");
}

// Opening a FIFO for reading would block until a writer appears, so refusing it early keeps these
// calls from hanging.
TEST(Receipts, WhatIsNotAFileIsRefusedWithoutWaiting) {
  TempDir tmp;
  const fs::path fifo = tmp / "fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The message names the path and why it was refused.
  EXPECT_EQ(receipts_read_all(fifo).error().to_string(), "read " + fifo.string() + ": not a regular file");
  EXPECT_FALSE(receipts_append(fifo, input("t")).ok());
  const fs::path link = tmp / "link.jsonl";
  const fs::path target = write_lines(tmp, fixture_lines());
  // A link to a valid receipt file is refused both for reading and for appending.
  fs::create_symlink(target, link);
  EXPECT_FALSE(receipts_read_all(link).ok());
  EXPECT_FALSE(receipts_append(link, input("t")).ok());
  // The target, read directly, still yields its three receipts, so the refusal is about the link
  // and not its content.
  EXPECT_EQ(receipts_read_all(target)->size(), 3u);
}

TEST(Receipts, AppendsChainAndReadBack) {
  TempDir tmp;
  // The "sub" directory does not exist: reading the missing file gives an empty list, and the
  // first append creates the directory and the file.
  const fs::path path = tmp / "sub" / "connector-receipts.jsonl";
  auto none = receipts_read_all(path);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto first = receipts_append(path, input("get_job", "/w/a"));
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(first->prev, kReceiptGenesisHash);
  // The id has 36 characters with '4' at index 14, the same layout as the fixture's ids.
  EXPECT_EQ(first->id.size(), 36u);
  EXPECT_EQ(first->id[14], '4');
  // The new file is readable and writable by its owner only.
  EXPECT_EQ(file_mode(path), 0600u);
  auto second = receipts_append(path, input("list_jobs"));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->prev, first->hash);
  EXPECT_EQ(verify_error(path), "ok");
  const std::string text = read_all(path);
  // Keys are sorted at every depth and written without spaces, and 2.5 keeps its fraction.
  EXPECT_NE(text.find(R"("args":{"a":{"c":true,"d":null},"b":[1,2.5,"x"]})"), std::string::npos) << text;
  // A receipt with no project or detail still writes both members, as null.
  EXPECT_NE(text.find(R"("project":null,"detail":null)"), std::string::npos) << text;
}

TEST(Receipts, NoRandomnessNothingWritten) {
  TempDir tmp;
  const fs::path path = tmp / "connector-receipts.jsonl";
  // The first append makes sure the file exists, so the comparison below is between two real
  // contents.
  ASSERT_TRUE(receipts_append(path, input("a")).ok());
  const std::string before = read_all(path);
  auto failed = receipts_append(path, input("b"), receipt_no_randomness);
  ASSERT_FALSE(failed.ok());
  // The failed draw left every byte in place.
  EXPECT_EQ(read_all(path), before);
}

// Receipts are filtered by exact project string and returned newest first, up to the limit.
TEST(Receipts, TheFilterKeepsExactProjectsNewestFirst) {
  std::vector<Receipt> receipts(4);
  // "/w/a/" and "/w/a" are different projects here, and the receipt with no project matches only
  // when no project is asked for.
  const std::vector<std::optional<std::string>> projects = {"/w/a", std::nullopt, "/w/a/", "/w/a"};
  for (size_t i = 0; i < receipts.size(); ++i) {
    receipts[i].tool = "t" + std::to_string(i);
    receipts[i].project = projects[i];
  }
  const auto tools = [](const std::vector<Receipt>& rs) {
    std::string out;
    for (const auto& r : rs) out += r.tool + " ";
    return out;
  };
  // With no project, all four come back in reverse file order.
  EXPECT_EQ(tools(receipts_filter(receipts, std::nullopt, 20)), "t3 t2 t1 t0 ");
  EXPECT_EQ(tools(receipts_filter(receipts, std::string("/w/a"), 20)), "t3 t0 ");
  EXPECT_EQ(tools(receipts_filter(receipts, std::string("/w/a"), 1)), "t3 ");
  // A limit of 0 returns nothing.
  EXPECT_EQ(tools(receipts_filter(receipts, std::nullopt, 0)), "");
  // "/w" is a prefix of "/w/a", yet it matches nothing, because the match is exact and not by
  // prefix.
  EXPECT_EQ(tools(receipts_filter(receipts, std::string("/w"), 5)), "");
}

// Eight processes append 100 receipts each to one file at the same time: the
// lock keeps every line chained to the one before it. (The receipts
// benchmark runs 8 x 200 on a Release build.)
TEST(ReceiptsConcurrency, ConcurrentAppendersLeaveOneChain) {
  TempDir tmp;
  const fs::path path = tmp / "connector-receipts.jsonl";
  constexpr int kProcesses = 8;
  constexpr int kEach = 100;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // Each child process appends on its own. Only the file lock orders the processes, since they
    // share no memory.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      // Every failed append is counted, so one bad append makes the child's exit status fail.
      for (int i = 0; i < kEach; ++i) failures += receipts_append(path, input("p" + std::to_string(p))).ok() ? 0 : 1;
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    // Each child is reaped and must exit with 0, so every one of its 100 appends succeeded.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto receipts = receipts_read_all(path);
  ASSERT_TRUE(receipts.ok()) << receipts.error().to_string();
  // 8 × 100 = 800 receipts means no append was lost or overwritten.
  EXPECT_EQ(receipts->size(), static_cast<size_t>(kProcesses * kEach));
  EXPECT_EQ(verify_error(path), "ok");
}

class ReceiptsCommand : public ::testing::Test {
 protected:
  // Runs the receipts command with the temporary directory as its paths, capturing standard output
  // in out_ and errors in err_.
  Status run(uint64_t limit, std::optional<std::string> project) {
    CommandContext ctx{out_, err_, tmp_.path(), tmp_.path(), true, {}};
    return mcp_receipts_command_run(McpCommand::Receipts{limit, std::move(project)}, ctx);
  }
  TempDir tmp_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(ReceiptsCommand, NoFileIsAnEmptyChain) {
  ASSERT_TRUE(run(20, std::nullopt).ok());
  // With no file the command still succeeds and reports an empty chain at the path it looked in.
  EXPECT_EQ(out_.str(), "Chain ok: 0 receipt(s) in " + (tmp_ / "connector-receipts.jsonl").string() + "\n");
}

TEST_F(ReceiptsCommand, PrintsTheNewestReceiptsOfAProject) {
  write_lines(tmp_, fixture_lines());
  // Limit 1 and project "/work/app" print the header and then one row, the newest receipt of that
  // project. Its empty detail leaves a trailing space before the line feed.
  ASSERT_TRUE(run(1, std::string("/work/app")).ok());
  EXPECT_EQ(out_.str(), "Chain ok: 3 receipt(s) in " + (tmp_ / "connector-receipts.jsonl").string() +
                            "\n1700000120 hermes jobs:read get_job ok \n");
}

TEST_F(ReceiptsCommand, StoredTextsReachTheTerminalEscaped) {
  const fs::path path = tmp_ / "connector-receipts.jsonl";
  ReceiptInput in = input("get_job");
  // An escape sequence in the client and a line feed in the detail must not reach the terminal as
  // raw bytes.
  in.client = "evil\x1b[2J";
  in.detail = "line\nbreak";
  ASSERT_TRUE(receipts_append(path, in).ok());
  ASSERT_TRUE(run(20, std::nullopt).ok());
  EXPECT_NE(out_.str().find(" evil\\u{1b}[2J jobs:read get_job ok line\\u{a}break\n"), std::string::npos)
      << out_.str();
}

TEST_F(ReceiptsCommand, ABrokenChainPrintsNothing) {
  const auto lines = fixture_lines();
  // Leaving out the middle receipt breaks the chain at the second line.
  write_lines(tmp_, {lines[0], lines[2]});
  auto status = run(20, std::nullopt);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().to_string(),
            "receipt 9e8d7c6b-5a49-4382-b716-0f1e2d3c4b53 (line 2) does not chain to the previous line");
  // On a broken chain not even the header is printed, so no part of the output looks like a valid
  // listing.
  EXPECT_EQ(out_.str(), "");
}

}  // namespace
}  // namespace qh::test
