/*
 * Tests the checkpoint module in four areas. The first is the identity of a checkpoint: provider,
 * exact session id, normalised workspace and version. The identity's JSON text is hashed into the
 * file stem and path. The second is the prompt that asks an agent to write a checkpoint, and the
 * third is the reader, which accepts a file only if it carries a matching marker, is recent, is a
 * regular file reached without links, and fits the size budget. The fourth is loading and saving
 * the per-workspace state file. Each fixture owns a TempDir, so every test starts from an empty
 * directory.
 */
#include "checkpoint/checkpoint.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "core/text.h"
#include "core/hash.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Builds the first line a valid checkpoint must carry: the marker prefix, the identity's JSON,
// then " -->". Tests reuse it so the accepted form is spelled in one place.
std::string marker_line(const CheckpointIdentity& id) {
  return std::string(kCheckpointMarkerPrefix) + checkpoint_identity_to_json(id).value() + " -->";
}

// Resolves where the reader looks for this identity's checkpoint under the project root. The
// .value() holds because no identity built here has a blank session id.
fs::path checkpoint_file(const fs::path& project, const CheckpointIdentity& id) {
  return project / checkpoint_relative_path(id).value();
}

// Creates missing parents first, then opens binary and truncating. This writes content byte for
// byte (including "\r" and invalid UTF-8 in the cases below) and replaces whatever an earlier case
// left.
void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// Sets both access and modification time to `when`, with zero microseconds. lutimes changes a link
// itself rather than its target. An ASSERT inside a void helper ends only the helper, not the
// calling test.
void set_mtime(const fs::path& p, time_t when) {
  struct timeval tv[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::lutimes(p.c_str(), tv), 0);
}

// The key order is fixed as version, provider, session_id, workspace, with no spaces. The stem is
// the provider name plus the SHA-256 of this exact text, so any change in order or spacing gives
// every checkpoint a new file name.
TEST(CheckpointIdentity, JsonFormAndStem) {
  const auto id = checkpoint_identity_new("/work/proj", AgentKind::Claude, "sess-1");
  const std::string json = checkpoint_identity_to_json(id).value();
  EXPECT_EQ(json, R"({"version":1,"provider":"claude","session_id":"sess-1","workspace":"/work/proj"})");
  EXPECT_EQ(checkpoint_file_stem(id).value(), "claude-" + sha256_hex(json));
  EXPECT_EQ(checkpoint_relative_path(id).value(),
            fs::path(".quillhart/checkpoints/claude-" + sha256_hex(json) + ".md"));
  EXPECT_EQ(checkpoint_identity_for_session("/work/proj", AgentKind::Claude, "sess-1").value(),
            checkpoint_file_stem(id).value());
}

// "/work/./a/../proj" collapses to "/work/proj", while " s " keeps its spaces. The session id is
// matched exactly, never trimmed.
TEST(CheckpointIdentity, WorkspaceIsExpandedAndNormalisedButSessionKeptExactly) {
  const auto id = checkpoint_identity_new("/work/./a/../proj", AgentKind::Codex, " s ");
  EXPECT_EQ(id.workspace, fs::path("/work/proj"));
  EXPECT_EQ(id.session_id, " s ");
  EXPECT_EQ(id.version, 1u);
}

// The workspace is part of the hashed JSON, so one provider and session under two workspaces
// yields two distinct stems.
TEST(CheckpointIdentity, SameSessionInTwoWorkspacesGivesTwoStems) {
  auto a = checkpoint_identity_for_session("/w/one", AgentKind::Claude, "s");
  auto b = checkpoint_identity_for_session("/w/two", AgentKind::Claude, "s");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a.value(), b.value());
}

// Tabs and spaces alone count as blank. The result is an error, not an empty stem.
TEST(CheckpointIdentity, BlankSessionIdIsRefused) {
  auto r = checkpoint_identity_for_session("/w", AgentKind::Claude, " \t");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "checkpoint requires an exact native session id");
}

// All three decode to the same identity: keys in any order, the positional array [version,
// provider, session, workspace], and a workspace with a trailing slash, which equality treats as
// the same path.
TEST(CheckpointIdentity, ReadsObjectInAnyOrderOrArray) {
  const auto want = checkpoint_identity_new("/w", AgentKind::Grok, "s");
  const char* forms[] = {
      R"({"workspace":"/w","session_id":"s","provider":"grok","version":1})",
      R"([1,"grok","s","/w"])",
      R"({"version":1,"provider":"grok","session_id":"s","workspace":"/w/"})",
  };
  for (const char* f : forms) {
    auto r = checkpoint_identity_from_json(f);
    ASSERT_TRUE(r.ok()) << f << ": " << r.error().to_string();
    EXPECT_EQ(r.value(), want) << f;
  }
}

// Each form breaks one rule. In order: missing workspace, unknown key, duplicate key, version 2^32
// (beyond 32 bits), negative version, version written as 1.0, provider not in lower case, unknown
// provider, array too short, a bare string, and trailing text after the object.
TEST(CheckpointIdentity, RefusesMalformedForms) {
  const char* bad[] = {
      R"({"version":1,"provider":"grok","session_id":"s"})",
      R"({"version":1,"provider":"grok","session_id":"s","workspace":"/w","extra":0})",
      R"({"version":1,"version":1,"provider":"grok","session_id":"s","workspace":"/w"})",
      R"({"version":4294967296,"provider":"grok","session_id":"s","workspace":"/w"})",
      R"({"version":-1,"provider":"grok","session_id":"s","workspace":"/w"})",
      R"({"version":1.0,"provider":"grok","session_id":"s","workspace":"/w"})",
      R"({"version":1,"provider":"Grok","session_id":"s","workspace":"/w"})",
      R"({"version":1,"provider":"nobody","session_id":"s","workspace":"/w"})",
      R"([1,"grok","s"])",
      R"("text")",
      R"({"version":1,"provider":"grok","session_id":"s","workspace":"/w"} x)",
  };
  for (const char* f : bad) EXPECT_FALSE(checkpoint_identity_from_json(f).ok()) << f;
}

// "/w//x/" equals "/w/x" because comparison goes by path component, ignoring doubled and trailing
// separators. A different last component or a changed version makes the identities unequal.
TEST(CheckpointIdentity, EqualityComparesWorkspaceByComponent) {
  auto a = checkpoint_identity_new("/w/x", AgentKind::Pi, "s");
  auto b = a;
  b.workspace = "/w//x/";
  EXPECT_EQ(a, b);
  b.workspace = "/w/y";
  EXPECT_FALSE(a == b);
  b = a;
  b.version = 2;
  EXPECT_FALSE(a == b);
}

// The prompt opens by naming the relative checkpoint path. In the middle it asks for marker_line
// verbatim on its own line before the headings, and it closes by sending the agent back to its
// task.
TEST(CheckpointRequestPrompt, NamesTheFileAndTheExactMarkerLine) {
  const auto id = checkpoint_identity_new("/w", AgentKind::Claude, "s1");
  const std::string prompt = checkpoint_request_prompt(id).value();
  EXPECT_TRUE(prompt.starts_with("You're approaching a usage or context limit. Before doing anything else, write "
                                 "or overwrite `" +
                                 checkpoint_relative_path(id).value().string() + "` in this workspace"));
  EXPECT_NE(prompt.find("Start with this exact metadata line:\n" + marker_line(id) + "\nThen use these headings:"),
            std::string::npos);
  EXPECT_TRUE(prompt.ends_with("Then continue the current task."));
}

// project() is the "proj" child of a fresh TempDir, and read() calls the public reader with the
// same provider and session as id(). That makes file() exactly the path the reader opens.
class ReadCheckpoint : public ::testing::Test {
 protected:
  fs::path project() const { return tmp_.path() / "proj"; }
  CheckpointIdentity id() const { return checkpoint_identity_new(project(), AgentKind::Claude, "sess"); }
  fs::path file() const { return checkpoint_file(project(), id()); }
  std::optional<std::string> read() const { return read_agent_checkpoint(project(), AgentKind::Claude, "sess"); }

  TempDir tmp_;
};

// The marker line and its line break are removed; the rest of the file comes back unchanged.
TEST_F(ReadCheckpoint, TheAgentsOwnRecentCheckpointIsShown) {
  write_file(file(), marker_line(id()) + "\n## Goal\nShip it\n");
  EXPECT_EQ(read(), std::optional<std::string>("## Goal\nShip it\n"));
}

// Writes a file that starts with the marker line cut from the prompt text up to its newline. This
// shows the prompt and the reader agree on the marker byte for byte.
TEST_F(ReadCheckpoint, TheMarkerWrittenFromTheRequestPromptIsAccepted) {
  const std::string prompt = checkpoint_request_prompt(id()).value();
  const size_t start = prompt.find(kCheckpointMarkerPrefix);
  const size_t end = prompt.find('\n', start);
  write_file(file(), prompt.substr(start, end - start) + "\nbody\n");
  EXPECT_EQ(read(), std::optional<std::string>("body\n"));
}

TEST_F(ReadCheckpoint, ForeignOrMalformedMarkersAreIgnored) {
  // Produces a well-formed marker for an identity that differs from id() in one field. A reader
  // that only looked for any marker would accept these.
  auto other = [&](auto change) {
    CheckpointIdentity x = id();
    change(x);
    return std::string(kCheckpointMarkerPrefix) + checkpoint_identity_to_json(x).value() + " -->";
  };
  const std::string json = checkpoint_identity_to_json(id()).value();
  // Covers four cases: each field changed; the right identity with an extra key spliced in before
  // the closing brace; no newline after the marker; only blank lines after the marker; the marker
  // not on the first line; a "\r" before the newline; and a 0xFF byte in the body.
  const std::string cases[] = {
      other([](CheckpointIdentity& x) { x.version = 2; }) + "\nbody\n",
      other([](CheckpointIdentity& x) { x.provider = AgentKind::Codex; }) + "\nbody\n",
      other([](CheckpointIdentity& x) { x.session_id = "sess2"; }) + "\nbody\n",
      other([](CheckpointIdentity& x) { x.workspace = "/elsewhere"; }) + "\nbody\n",
      std::string(kCheckpointMarkerPrefix) + json.substr(0, json.size() - 1) + R"(,"extra":1} -->)" + "\nbody\n",
      marker_line(id()),                      // no line break at all
      marker_line(id()) + "\n\n  \n\t\n",     // nothing but blanks after the marker
      "# no marker\n" + marker_line(id()) + "\nbody\n",
      marker_line(id()) + "\r\nbody\n",       // the marker line must end in " -->"
      marker_line(id()) + "\nbody \xFF here\n",  // invalid UTF-8 inside
  };
  // A new LogCapture per case keeps each case's records apart from the previous one.
  for (const auto& content : cases) {
    write_file(file(), content);
    test::LogCapture log;
    EXPECT_EQ(read(), std::nullopt) << content;
    // Each refusal says once, naming the file, why the checkpoint is not used.
    EXPECT_EQ(log.debug_records().size(), 1u) << content << "\n" << log.dump();
    // Exactly one record starts with the refusal prefix that names this file.
    EXPECT_EQ(log.count_with({"checkpoint " + display_path(file()) + " not used: "}), 1u) << log.dump();
  }
}

// 7000 s back is accepted, 7300 s back is refused, and 600 s ahead is refused. So the age limit
// lies between those two ages, and a file dated in the future is not used.
TEST_F(ReadCheckpoint, StaleOrFutureFilesAreIgnored) {
  write_file(file(), marker_line(id()) + "\nbody\n");
  const time_t now = ::time(nullptr);
  set_mtime(file(), now - 7000);
  EXPECT_TRUE(read().has_value());
  set_mtime(file(), now - 7300);
  EXPECT_EQ(read(), std::nullopt);
  set_mtime(file(), now + 600);
  EXPECT_EQ(read(), std::nullopt);
}

// In both cases a valid checkpoint sits at the end of the link, so only the link itself can cause
// the refusal.
TEST_F(ReadCheckpoint, SymbolicLinksAreNeverFollowed) {
  // The checkpoint file itself a link to a valid checkpoint inside the project.
  const fs::path real = project() / "real.md";
  write_file(real, marker_line(id()) + "\nbody\n");
  fs::create_directories(file().parent_path());
  fs::create_symlink(real, file());
  EXPECT_EQ(read(), std::nullopt);

  // The checkpoints directory a link to a directory outside the project.
  fs::remove_all(project() / ".quillhart");
  const fs::path outside = tmp_.path() / "outside";
  write_file(outside / file().filename(), marker_line(id()) + "\nbody\n");
  fs::create_directories(project() / ".quillhart");
  fs::create_directory_symlink(outside, project() / ".quillhart" / "checkpoints");
  EXPECT_EQ(read(), std::nullopt);
}

// Opening a FIFO for reading normally blocks until a writer appears. The reader must return
// nothing here instead of waiting, and then must do the same for a directory standing at the
// file's path.
TEST_F(ReadCheckpoint, SomethingOtherThanAFileIsIgnoredWithoutBlocking) {
  fs::create_directories(file().parent_path());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(read(), std::nullopt);
  fs::remove(file());
  fs::create_directories(file());
  EXPECT_EQ(read(), std::nullopt);
}

// Unlike the refusals above, which log one record each, a missing file or a blank session logs
// nothing.
TEST_F(ReadCheckpoint, BlankSessionOrMissingFileGivesNothing) {
  test::LogCapture log;
  EXPECT_EQ(read(), std::nullopt);
  EXPECT_EQ(read_agent_checkpoint(project(), AgentKind::Claude, "  "), std::nullopt);
  // No checkpoint written is the ordinary case, not a failure to report.
  EXPECT_EQ(log.debug_records().size(), 0u) << log.dump();
}

// The 8192-byte budget counts the whole file, marker line included. head + exact_body is exactly
// 8192 bytes.
TEST_F(ReadCheckpoint, OversizedFilesAreCutToTheBudgetWithANote) {
  const std::string head = marker_line(id()) + "\n";
  const std::string note = "\n\n[Checkpoint truncated at 8192 bytes; later content is omitted.]";

  // Exactly 8192 bytes: shown whole.
  const std::string exact_body(8192 - head.size(), 'x');
  write_file(file(), head + exact_body);
  EXPECT_EQ(read(), std::optional<std::string>(exact_body));

  // One byte more: the body is cut at the budget, marked, and the note follows.
  write_file(file(), head + exact_body + "y");
  EXPECT_EQ(read(), std::optional<std::string>(exact_body + std::string(kTruncationMarker) + note));

  // Far larger, with the bytes read ending inside a character: the partial
  // character is dropped, not a reason to refuse, and the note still follows.
  std::string body(8192 - head.size() - 1, 'x');
  body += "\xE2\x82\xAC";  // spans bytes 8192..8194
  body += std::string(20000, 'z');
  write_file(file(), head + body);
  EXPECT_EQ(read(), std::optional<std::string>(std::string(8192 - head.size() - 1, 'x') + note));
}

class CheckpointStateFile : public ::testing::Test {
 protected:
  fs::path ws() const { return tmp_.path(); }
  fs::path state_file() const { return ws() / ".quillhart" / "checkpoint-state.json"; }
  TempDir tmp_;
};

// Both a missing file and a whitespace-only file load as an empty map, not an error.
TEST_F(CheckpointStateFile, MissingOrBlankIsEmpty) {
  EXPECT_TRUE(load_checkpoint_state(ws()).value().empty());
  write_file(state_file(), " \n\t");
  EXPECT_TRUE(load_checkpoint_state(ws()).value().empty());
}

// The output is compact JSON with keys in map order, and 95.0f is written as "95.0". 80.1f reads
// back equal to 80.1f. The file mode is 0600, and counting regular files afterwards shows no
// temporary left beside it.
TEST_F(CheckpointStateFile, RoundTripsPrivatelyAndCompactly) {
  CheckpointState s{{"claude-abc", {80.1f, 1700000000}}, {"codex-def", {95.0f, 5}}};
  ASSERT_TRUE(save_checkpoint_state(ws(), s).ok());
  const std::string text = test::read_all(state_file());
  EXPECT_EQ(text, R"({"claude-abc":{"pct":80.1,"at_unix":1700000000},"codex-def":{"pct":95.0,"at_unix":5}})");
  struct stat st {};
  ASSERT_EQ(::stat(state_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = load_checkpoint_state(ws()).value();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back["claude-abc"].pct, 80.1f);
  EXPECT_EQ(back["claude-abc"].at_unix, 1700000000u);
  // Nothing but the state file is left in the directory.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(state_file().parent_path())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
}

// An unknown key inside an entry is tolerated. Each corrupt text breaks one rule: a top-level
// array, missing pct, missing at_unix, duplicate pct, null pct, negative at_unix, or truncated
// JSON.
TEST_F(CheckpointStateFile, ExtraMarkKeysPassButMalformedFilesAreCorrupt) {
  write_file(state_file(), R"({"a":{"pct":81,"at_unix":7,"note":"x"}})");
  auto ok = load_checkpoint_state(ws());
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(ok.value()["a"].pct, 81.0f);

  const char* corrupt[] = {
      "[]",
      R"({"a":{"pct":81}})",
      R"({"a":{"at_unix":7}})",
      R"({"a":{"pct":81,"pct":82,"at_unix":7}})",
      R"({"a":{"pct":null,"at_unix":7}})",
      R"({"a":{"pct":81,"at_unix":-7}})",
      "{",
  };
  for (const char* text : corrupt) {
    write_file(state_file(), text);
    auto r = load_checkpoint_state(ws());
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), "corrupt checkpoint state at " + state_file().string()) << text;
    // The chain holds at least the outer message and the cause beneath it.
    EXPECT_GE(r.error().chain().size(), 2u) << text;
  }
}

// A usage figure against a zero context window is infinite. Stored as null it
// made every later load fail, and with it every checkpoint request of the
// workspace; the stored value must always read back.
TEST_F(CheckpointStateFile, NonFinitePercentagesNeverPoisonTheFile) {
  // The file holds no null, and every value reads back finite. +inf loads as at least 1e38, NaN as
  // 0, and -inf as at most -1e38.
  CheckpointState s{{"inf", {INFINITY, 1}}, {"nan", {NAN, 2}}, {"neg", {-INFINITY, 3}}};
  ASSERT_TRUE(save_checkpoint_state(ws(), s).ok());
  EXPECT_EQ(test::read_all(state_file()).find("null"), std::string::npos);
  auto back = load_checkpoint_state(ws());
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_TRUE(std::isfinite(back.value()["inf"].pct));
  EXPECT_GE(back.value()["inf"].pct, 1e38f);
  EXPECT_EQ(back.value()["nan"].pct, 0.0f);
  EXPECT_LE(back.value()["neg"].pct, -1e38f);
  // And the workspace keeps working: another save and load succeed.
  auto next = back.value();
  next["claude-x"] = {85.0f, 9};
  ASSERT_TRUE(save_checkpoint_state(ws(), next).ok());
  EXPECT_TRUE(load_checkpoint_state(ws()).ok());
}

// A save that fails part-way (a full disk; here the file size limit) keeps
// the old state and leaves no temporary file, however often it is retried.
TEST_F(CheckpointStateFile, AFailedSaveKeepsTheOldStateAndLeavesNoTemporary) {
  // Saves a one-entry state first, so there is something to keep.
  ASSERT_TRUE(save_checkpoint_state(ws(), {{"a", {71.0f, 1}}}).ok());
  const std::string before = test::read_all(state_file());
  CheckpointState big;
  for (int i = 0; i < 100; ++i) big["claude-" + std::to_string(i)] = {90.0f, 2};
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A Status needs an initial value; each save below replaces it.
    Status r = ok_status();
    {
      // The limit is a few bytes above the old file, so the 100-entry state cannot be written. The
      // inner block lifts the limit before the assertions and the next attempt.
      test::ScopedFileSizeLimit limit(before.size() + 8);
      r = save_checkpoint_state(ws(), big);
    }
    ASSERT_FALSE(r.ok());
    // The temporary is named with the "checkpoint-state." prefix in the same directory as the
    // final file.
    EXPECT_TRUE(r.error().message().starts_with("could not write temporary checkpoint state " +
                                                (state_file().parent_path() / "checkpoint-state.").string()))
        << r.error().message();
  }
  // After three failed saves the old text is intact and the directory holds a single entry.
  EXPECT_EQ(test::read_all(state_file()), before);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(state_file().parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(CheckpointStateFile, UnreadableStateReportsThePath) {
  // A directory where the file belongs fails as "could not read", not as corrupt state.
  fs::create_directories(state_file());  // a directory where the file belongs
  auto r = load_checkpoint_state(ws());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "could not read " + state_file().string());
}

// The state is text: bytes that are not UTF-8 fail the read itself, before
// any parsing.
TEST_F(CheckpointStateFile, StateThatIsNotTextCannotBeRead) {
  // The key holds byte 0xFF, which is not valid UTF-8.
  write_file(state_file(), "{\"claude-\xFF\":{\"pct\":81,\"at_unix\":7}}");
  auto r = load_checkpoint_state(ws());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "could not read " + state_file().string());
}

}  // namespace
}  // namespace qh
