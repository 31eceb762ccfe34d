/*
 * Tests daemon_load_session_records, which reads session records from the daemon directory's
 * sessions folder and returns a registry of restored sessions. The Loader fixture writes records
 * through the real serializer, optionally after editing their parsed JSON, and reports either
 * "loaded" or the load's error text. The tests cover how the directory is made and guarded, which
 * files are read, ignored or deleted, and the messages for bad records and the order they come in.
 * They also cover id spellings, which records are written back at start, how states, bindings and
 * output rings are restored, and the count and capacity limits. Tests with several cases clear the
 * folder before each case so only that case's record is present.
 */
#include "daemon/sessions/record_loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/hash.h"
#include "core/random.h"
#include "daemon/sessions/session_record.h"
#include "daemon/daemon_samples.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

class Loader : public ::testing::Test {
 protected:
  // Each test gets its own project directory inside the temporary directory. Every record's spec
  // and info directory points at it.
  void SetUp() override {
    project_ = dir_ / "project";
    fs::create_directories(project_);
  }
  fs::path sessions() const { return dir_ / "daemon" / "sessions"; }

  // A record as the writer makes it.
  std::string record_text(SessionInfo info, std::optional<ProviderSessionBindingSnapshot> binding,
                          const std::string& output, std::optional<uint64_t> ended_at = std::nullopt) {
    SessionSpec spec = test::sample_spec(project_);
    // Spec and info are given the same target, so a record fails the identity check only when a
    // test edits it to.
    spec.target = info.target;
    info.cwd = project_;
    // The stored range covers exactly the output. With next_seq 10500 and 10000 bytes, first_seq
    // is 500. With a smaller next_seq and "abc", next_seq becomes 3 and first_seq 0.
    info.next_seq = std::max<uint64_t>(info.next_seq, output.size());
    info.first_seq = info.next_seq - output.size();
    // The native session is derived from the binding so the two agree; BindingChecks shows a
    // mismatch is refused.
    info.native_session = clone_native_task_session(binding);
    auto text = session_record_serialize(spec, info, binding, output, ended_at);
    EXPECT_TRUE(text.ok()) << text.error().to_string();
    // On a serializer failure the EXPECT already fails the test, and an empty text is written so
    // the test carries on.
    return text.ok() ? *text : std::string();
  }
  SessionInfo info(std::string id = test::kSampleId) {
    SessionInfo i = test::sample_info(project_);
    i.id = std::move(id);
    return i;
  }
  fs::path put(const std::string& name, const std::string& text) {
    // The folder is recreated on every call because many tests remove it between cases.
    fs::create_directories(sessions());
    return dir_.write("daemon/sessions/" + name, text);
  }
  fs::path put_record(const SessionInfo& i, std::optional<ProviderSessionBindingSnapshot> binding = std::nullopt,
                      const std::string& output = "", std::optional<uint64_t> ended_at = std::nullopt) {
    return put(i.id + ".json", record_text(i, std::move(binding), output, ended_at));
  }
  Result<std::shared_ptr<SessionRegistry>> load(uint64_t capacity = kOutputRingCapacity) {
    // The 3-second duration is what MissingDirectoryIsCreatedPrivate reads back from the registry.
    return daemon_load_session_records(dir_ / "daemon", std::make_shared<test::NoLauncher>(), capacity,
                                       std::chrono::seconds(3));
  }
  std::string load_error() {
    auto r = load();
    // "loaded" stands in the error's place, so an unexpected success shows up plainly in
    // EXPECT_EQ.
    return r.ok() ? "loaded" : r.error().to_string();
  }
  // The record as stored with one edit to its parsed text.
  fs::path put_edited(const SessionInfo& i, const std::function<void(nlohmann::json&)>& edit,
                      std::string name = "") {
    // The base is a record with 3 output bytes and no binding. After the edit it is re-dumped by
    // nlohmann, so its spelling is that library's, not the writer's.
    nlohmann::json v = test::parse(record_text(i, std::nullopt, "abc"));
    edit(v);
    return put(name.empty() ? i.id + ".json" : name, v.dump());
  }

  test::TempDir dir_;
  fs::path project_;
};

TEST_F(Loader, MissingDirectoryIsCreatedPrivate) {
  auto r = load();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ((*r)->size(), 0U);
  EXPECT_EQ(test::file_mode(sessions()), 0700U);
  EXPECT_EQ((*r)->duration(), std::chrono::seconds(3));
  // The mode is loosened with group read added; the next load must narrow it back to 0700.
  fs::permissions(sessions(), fs::perms::owner_all | fs::perms::group_read);
  ASSERT_TRUE(load().ok());
  EXPECT_EQ(test::file_mode(sessions()), 0700U);
}

TEST_F(Loader, SymbolicLinkInPlaceOfTheDirectoryStopsTheStart) {
  fs::create_directories(dir_ / "daemon" / "elsewhere");
  // The link points at a real directory and is still refused.
  fs::create_symlink(dir_ / "daemon" / "elsewhere", sessions());
  EXPECT_EQ(load_error(), "daemon session records directory is not a regular directory");
}

// What stops the start before any record is read, each with its own sentence.
TEST_F(Loader, DirectoryFailuresStopTheStartWithTheirMessage) {
  struct RecordLoaderCase {
    const char* name;
    std::function<void()> arrange;
    std::string message;
  };
  // The second case is a directory with content under an interrupted write's temporary name, so it
  // cannot be removed as a file.
  const std::vector<RecordLoaderCase> cases = {
      {"a file where the daemon directory goes", [&] { dir_.write("daemon", "x"); },
       "could not create daemon session records directory"},
      {"an interrupted write that cannot be removed",
       [&] { fs::create_directories(sessions() / ".0b6c8a2e-4b9d-4c1e-9f3a-2d7e5c6b8a91.tmp" / "inside"); },
       "could not clean an interrupted session record write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no daemon directory so the earlier case's arrangement is gone.
    fs::remove_all(dir_ / "daemon");
    c.arrange();
    EXPECT_TRUE(load_error().starts_with(c.message + ": ")) << load_error();
  }
}

// Only the one record loads. The other names are neither read as records nor refused. Of the two
// .tmp files, only the one whose name has the interrupted-write form is deleted; ".x.tmp" stays.
TEST_F(Loader, OtherFilesAreIgnoredAndInterruptedWritesDeleted) {
  put("notes.txt", "x");
  put("x.JSON", "x");
  put(".json", "x");
  put(".x.tmp", "x");
  put(".0b6c8a2e-4b9d-4c1e-9f3a-2d7e5c6b8a91.tmp", "partial");
  put_record(info());
  auto r = load();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ((*r)->size(), 1U);
  EXPECT_TRUE(fs::exists(sessions() / ".x.tmp"));
  EXPECT_TRUE(fs::exists(sessions() / "notes.txt"));
  EXPECT_FALSE(fs::exists(sessions() / ".0b6c8a2e-4b9d-4c1e-9f3a-2d7e5c6b8a91.tmp"));
}

TEST_F(Loader, SymbolicLinkRecordFailsToOpen) {
  const fs::path real = put("real.txt", record_text(info(), std::nullopt, ""));
  // The record's name is a symbolic link to a valid record. It is refused at open, and the message
  // names the link's path.
  fs::create_symlink(real, sessions() / (std::string(test::kSampleId) + ".json"));
  const std::string e = load_error();
  EXPECT_TRUE(e.starts_with("could not read daemon session record " + (sessions() / test::kSampleId).native() +
                            ".json: "))
      << e;
}

TEST_F(Loader, RefusalsOfBadRecords) {
  const std::string path = (sessions() / test::kSampleId).native() + ".json";
  const std::string prefix = "could not read daemon session record " + path + ": ";
  struct RecordLoaderCase {
    std::function<void(nlohmann::json&)> edit;
    std::string message;
  };
  // With both version and output missing, the version is reported. A relative cwd is refused even
  // when spec and info agree. The last two cases pass reading and fail on restore, so their
  // message has no path. A 9999-byte range does not fit 3 output bytes. "YR==" decodes to one
  // byte, but its second character carries nonzero trailing bits.
  const std::vector<RecordLoaderCase> cases = {
      {[](auto& v) { v["extra"] = 1; },
       prefix + "unknown field `extra`, expected one of `version`, `spec`, `info`, `binding`, `output`, `endedAt`"},
      {[](auto& v) { v["version"] = 2; }, prefix + "unsupported session record version"},
      {[](auto& v) { v.erase("version"); v.erase("output"); }, prefix + "missing field `version`"},
      {[](auto& v) { v.erase("output"); }, prefix + "missing field `output`"},
      {[](auto& v) { v["spec"]["target"] = {{"kind", "shell"}}; },
       prefix + "stored session target or directory does not match its identity"},
      {[](auto& v) { v["spec"]["cwd"] = "/elsewhere"; },
       prefix + "stored session target or directory does not match its identity"},
      {[](auto& v) { v["spec"]["cwd"] = "rel"; v["info"]["cwd"] = "rel"; },
       prefix + "stored session target or directory does not match its identity"},
      {[](auto& v) { v["info"]["nextSeq"] = 10499; v["info"]["firstSeq"] = 500; },
       "could not restore daemon session record: stored replay range is invalid"},
      {[](auto& v) { v["output"] = "YR=="; v["info"]["firstSeq"] = 0; v["info"]["nextSeq"] = 1; },
       "could not restore daemon session record: invalid base64 trailing bits at offset 1"},
  };
  for (const auto& c : cases) {
    fs::remove_all(sessions());
    put_edited(info(), c.edit);
    EXPECT_EQ(load_error(), c.message);
  }
}

// The output's text is read whatever JSON spelling it has; a member of
// another type is the reader's error.
TEST_F(Loader, OutputTextAsTheJsonReaderSeesIt) {
  SessionInfo i = info();
  i.next_seq = 3;
  std::string text = record_text(i, std::nullopt, "abc");  // "YWJj"
  const size_t at = text.find(R"("output":"YWJj")");
  ASSERT_NE(at, std::string::npos);
  // 15 is the length of "output":"YWJj" with its quotes. The JSON escapes reach the decoder as the
  // characters they name, so the base64 text seen has '-' at offset 2.
  put(i.id + ".json", std::string(text).replace(at, 15, R"("output":"\u0059W\u002dj")"));
  EXPECT_EQ(load_error(), "could not restore daemon session record: invalid base64 character '-' at offset 2");
  // The same text with only the 'Y' escaped loads and yields the original bytes.
  put(i.id + ".json", std::string(text).replace(at, 15, R"("output":"\u0059WJj")"));
  auto r = load();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  auto s = (*r)->find(test::kSampleId);
  std::lock_guard lock(s->state_mutex());
  EXPECT_EQ(ring_contents(s->state().ring), "abc");
  // A number in place of the output string is refused by the JSON reader, with the type and field
  // named.
  put(i.id + ".json", std::string(text).replace(at, 15, R"("output":5)"));
  EXPECT_TRUE(load_error().ends_with(": invalid type: integer `5`, expected a string for field `output`"))
      << load_error();
}

// The output is decoded while its record is read, but its faults are told
// in their turn: after the binding's, and after every record has been read.
TEST_F(Loader, OutputFaultsComeInTheirTurn) {
  SessionInfo i = info();
  i.next_seq = 3;
  auto binding = test::exact_binding(project_);
  // A 5000-byte version makes the binding fail as well as the output. The binding's fault is the
  // one reported.
  binding.version = std::string(5000, 'v');
  nlohmann::json v = test::parse(record_text(i, binding, "abc"));
  v["output"] = "YR==";
  put(i.id + ".json", v.dump());
  EXPECT_EQ(load_error(), "could not restore daemon session record: Provider version is too long");

  fs::remove_all(sessions());
  // The first record has bad output and the second has an unsupported version. The second's read
  // error wins, because output faults wait until every record has been read.
  put_edited(info(), [](auto& v) { v["output"] = "YR=="; });
  const SessionInfo other = info(uuid_v4());
  const fs::path unreadable = put_edited(other, [](auto& v) { v["version"] = 2; });
  EXPECT_EQ(load_error(), "could not read daemon session record " + unreadable.native() +
                              ": unsupported session record version");
}

TEST_F(Loader, IdRules) {
  // A stored id that is not a UUID is refused with the text it held.
  put_edited(info(), [](auto& v) { v["info"]["id"] = "nope"; });
  EXPECT_TRUE(load_error().ends_with(": invalid stored session id: invalid UUID: nope")) << load_error();
  fs::remove_all(sessions());
  // An uppercase id written into a file named with that same uppercase id is refused as a name
  // mismatch.
  SessionInfo upper = info("5F0C3A1E-8D2B-4E6F-A9C7-1B3D5E7F9A20");
  put_record(upper);
  EXPECT_TRUE(load_error().ends_with(": session record id does not match its filename")) << load_error();
}

// An id stored in another accepted form, in the file its canonical form names, is rewritten in place: the
// next start finds one record, not a second file it refuses.
TEST_F(Loader, NonCanonicalStoredIdIsRewrittenUnderItsFileName) {
  for (const std::string stored : {"5F0C3A1E-8D2B-4E6F-A9C7-1B3D5E7F9A20", "{5f0c3a1e-8d2b-4e6f-a9c7-1b3d5e7f9a20}",
                                   "urn:uuid:5f0c3a1e-8d2b-4e6f-a9c7-1b3d5e7f9a20"}) {
    SCOPED_TRACE(stored);
    fs::remove_all(sessions());
    // Each spelling is stored in the file named after info()'s id. It loads on both starts, and
    // the folder still holds one file, so the rewrite replaced the file rather than adding one.
    put_edited(info(), [&](auto& v) { v["info"]["id"] = stored; });
    for (int start = 0; start < 2; ++start) {
      auto r = load();
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ((*r)->size(), 1U);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(sessions()), fs::directory_iterator{}), 1);
  }
}

TEST_F(Loader, RecordFilesMustBeBoundedRegularFiles) {
  const std::string path = (sessions() / test::kSampleId).native() + ".json";
  // One byte over kSessionRecordMaxBytes is refused. So is a directory or a FIFO under a record's
  // name, all with the same message.
  put(std::string(test::kSampleId) + ".json", std::string(kSessionRecordMaxBytes + 1, ' '));
  EXPECT_EQ(load_error(), "could not read daemon session record " + path + ": session record is not a bounded regular file");
  fs::remove(path);
  fs::create_directories(path);
  EXPECT_EQ(load_error(), "could not read daemon session record " + path + ": session record is not a bounded regular file");
  // A FIFO would keep the reader waiting for a writer that never comes.
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(load_error(), "could not read daemon session record " + path + ": session record is not a bounded regular file");
}

// Returns 0 when stat fails. A record that is written again shows up as a new inode.
ino_t loaded_record_inode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Only a record that a save would change is written at start; one that
// holds exactly what a save would write stays the file it was, and the
// session's later saves know it.
TEST_F(Loader, OnlyRecordsThatChangeAreWrittenAgain) {
  struct Case {
    const char* name;
    SessionState stored;
    std::optional<uint64_t> ended_at;
    // Maps the writer's exact text to the text put on disk.
    std::function<std::string(std::string)> spell;  // how the file spells the record
    bool rewritten;
  };
  const auto as_written = [](std::string text) { return text; };
  // The same output text with one character escaped: the same record read,
  // but not the text a save writes.
  const auto escaped = [](std::string text) {
    const size_t at = text.find(R"("output":"Y)");
    return text.replace(at + 10, 1, R"(\u0059)");
  };
  // A running state is restored as interrupted and a missing end time gets the start's time, so
  // both differ from what was stored. An escaped spelling reads the same but is not the writer's
  // text, so it is rewritten too.
  const std::vector<Case> cases = {
      {"ended and unchanged", SessionState::stopped(), 1767226000, as_written, false},
      {"running: now interrupted", SessionState::running(), 1767226000, as_written, true},
      {"no end time: now the start's", SessionState::stopped(), std::nullopt, as_written, true},
      {"ended, spelt otherwise", SessionState::exited(0), 1767226000, escaped, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sessions());
    SessionInfo i = info();
    i.state = c.stored;
    i.pid = 7;
    const std::string written = record_text(i, std::nullopt, "abcdef", c.ended_at);
    const fs::path file = put(i.id + ".json", c.spell(written));
    const ino_t before = loaded_record_inode(file);
    auto r = load();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(loaded_record_inode(file) != before, c.rewritten);
    auto stored = session_record_parse(test::read_all(file));
    ASSERT_TRUE(stored.ok());
    // Whether rewritten or not, the file's info equals the restored session's snapshot.
    EXPECT_EQ(stored->info, session_info_snapshot(*(*r)->find(i.id)));
    EXPECT_EQ(*base64_decode(stored->output_base64), "abcdef");
    if (!c.rewritten) {
      EXPECT_EQ(test::read_all(file), written);
      // Saved again unchanged, it stays; changed, it is written.
      auto session = (*r)->find(i.id);
      // The session knows its file already holds this text, so saving again leaves the inode
      // alone. After recovery_error changes, a save writes a new file.
      ASSERT_TRUE(session_write_record(*session).ok());
      EXPECT_EQ(loaded_record_inode(file), before);
      {
        std::lock_guard lock(session->state_mutex());
        session->state().recovery_error = "noted";
      }
      ASSERT_TRUE(session_write_record(*session).ok());
      EXPECT_NE(loaded_record_inode(file), before);
    }
  }
}

TEST_F(Loader, WithoutBindingAndEndedAtKeysLoadsAsNull) {
  // Records without these keys load; the next test shows a null end time is filled at start.
  put_edited(info(), [](auto& v) {
    v.erase("binding");
    v.erase("endedAt");
  });
  auto r = load();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

TEST_F(Loader, SixtyFourRecordsLoadASixtyFifthStopsTheStart) {
  // Each record gets a fresh UUID so all 64 are separate files.
  for (int i = 0; i < 64; ++i) put_record(info(uuid_v4()));
  auto r = load();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ((*r)->size(), 64U);
  put_record(info(uuid_v4()));
  // The 65th file refuses the whole start rather than skipping one record.
  EXPECT_EQ(load_error(), "daemon session record count exceeds its limit");
}

TEST_F(Loader, RestoredStatesAndRecoveryTexts) {
  struct RecordLoaderCase {
    SessionState stored;
    std::optional<uint32_t> pid;
    std::optional<ProviderSessionBindingSnapshot> binding;
    std::optional<std::string> recovery;
    SessionState restored;
    std::optional<std::string> restored_recovery;
    bool untracked;
  };
  const std::string t1(kRecoveryT1), t2(kRecoveryT2), t3(kRecoveryT3);
  // The stored pid and creation time are kept in every case. A running or pending state becomes
  // interrupted(t1). A recovery text already present is kept. A pending session without a binding
  // gets t2. The fresh and sample bindings give t3 and become untracked with t3 as their
  // diagnostic. Stopped, exited and failed states stay as stored.
  const std::vector<RecordLoaderCase> cases = {
      {SessionState::running(), 7, test::exact_binding(project_), "kept", SessionState::interrupted(t1), "kept", false},
      {SessionState::running(), 7, std::nullopt, std::nullopt, SessionState::interrupted(t1), std::nullopt, false},
      {SessionState::pending(), std::nullopt, std::nullopt, std::nullopt, SessionState::interrupted(t1), t2, false},
      {SessionState::exited(3), 7, test::fresh_binding(2, project_), std::nullopt, SessionState::exited(3), t3, true},
      {SessionState::pending(), std::nullopt, test::fresh_binding(2, project_), std::nullopt,
       SessionState::interrupted(t1), t3, true},
      {SessionState::stopped(), 7, test::sample_binding(project_), std::nullopt, SessionState::stopped(), t3, true},
      {SessionState::failed("bad"), std::nullopt, std::nullopt, std::nullopt, SessionState::failed("bad"),
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(sessions());
    SessionInfo i = info();
    i.state = c.stored;
    i.pid = c.pid;
    i.recovery_error = c.recovery;
    // The end time is given, so on disk it must come back unchanged after the restored state is
    // written.
    put_record(i, c.binding, "out", 1767226000);
    auto r = load();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    auto session = (*r)->find(test::kSampleId);
    ASSERT_TRUE(session);
    SessionInfo restored = session_info_snapshot(*session);
    EXPECT_EQ(restored.state, c.restored);
    EXPECT_EQ(restored.recovery_error, c.restored_recovery);
    EXPECT_EQ(restored.pid, c.pid);
    EXPECT_EQ(restored.created_at, i.created_at);
    auto binding = session_binding_snapshot(*session);
    if (c.untracked) {
      EXPECT_EQ(std::get<UntrackedOrigin>(binding->origin).diagnostic, t3);
    }
    // The record on disk was rewritten with the restored state.
    auto stored = session_record_parse(test::read_all(sessions() / (i.id + ".json")));
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->info.state, c.restored);
    EXPECT_EQ(stored->ended_at, 1767226000U);
  }
}

TEST_F(Loader, EndedAtNullBecomesTheStartTimeAndIsSaved) {
  put_record(info());
  const uint64_t before = unix_seconds_now();
  auto r = load();
  ASSERT_TRUE(r.ok());
  auto stored = session_record_parse(test::read_all(sessions() / (std::string(test::kSampleId) + ".json")));
  ASSERT_TRUE(stored.ok() && stored->ended_at);
  // The filled end time lies between the clock readings taken before and after the load.
  EXPECT_GE(*stored->ended_at, before);
  EXPECT_LE(*stored->ended_at, unix_seconds_now());
}

TEST_F(Loader, RestoredChunksFollowThePiecesOfEightKibibytes) {
  SessionInfo i = info();
  i.next_seq = 10500;
  std::string output(10000, 'z');
  // 10000 bytes ending at 10500 hold sequences 500..10500.
  put_record(i, std::nullopt, output);
  auto r = load();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  auto session = (*r)->find(test::kSampleId);
  std::lock_guard lock(session->state_mutex());
  const auto& chunks = session->state().ring.chunks();
  ASSERT_EQ(chunks.size(), 2U);
  // The ring is rebuilt in 8192-byte pieces from first_seq: 500 + 8192 = 8692, and the second
  // piece holds the remaining 1808 bytes.
  EXPECT_EQ(chunks[0].start_seq, 500U);
  EXPECT_EQ(chunks[1].start_seq, 8692U);
  EXPECT_EQ(session->state().ring.next_seq(), 10500U);
}

TEST_F(Loader, RingCapacityIsClamped) {
  SessionInfo i = info();
  i.next_seq = 20;
  put_record(i, std::nullopt, "0123456789");
  // A capacity of 0 is raised to 1. Of sequences 10..19 only the last byte, '9', is kept.
  auto tiny = load(0);
  ASSERT_TRUE(tiny.ok());
  {
    auto s = (*tiny)->find(test::kSampleId);
    std::lock_guard lock(s->state_mutex());
    EXPECT_EQ(s->state().ring.capacity(), 1U);
    EXPECT_EQ(ring_contents(s->state().ring), "9");
  }
  // A request of 8 MiB is lowered to kOutputRingCapacity.
  auto big = load(8 * 1024 * 1024);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ((*big)->ring_capacity(), kOutputRingCapacity);
}

TEST_F(Loader, BindingChecks) {
  struct RecordLoaderCase {
    std::function<void(SessionInfo&, ProviderSessionBindingSnapshot&)> edit;
    std::string message;
  };
  // These cases use a version too long for its field, and targets, Codex or a shell, changed away
  // from the one the binding was written for.
  const std::vector<RecordLoaderCase> cases = {
      {[](SessionInfo&, ProviderSessionBindingSnapshot& b) { b.version = std::string(5000, 'v'); },
       "could not restore daemon session record: Provider version is too long"},
      {[](SessionInfo& i, ProviderSessionBindingSnapshot&) { i.target = TerminalTarget::of(AgentKind::Codex); },
       "could not restore daemon session record: stored provider does not match its session"},
      {[](SessionInfo& i, ProviderSessionBindingSnapshot&) { i.target = TerminalTarget::shell(); },
       "could not restore daemon session record: stored provider does not match its session"},
  };
  for (const auto& c : cases) {
    fs::remove_all(sessions());
    SessionInfo i = info();
    auto b = test::exact_binding(project_);
    c.edit(i, b);
    put_record(i, b);
    EXPECT_EQ(load_error(), c.message);
  }
  fs::remove_all(sessions());
  // The record has no binding, so any stored native session disagrees with it.
  put_edited(info(), [&](nlohmann::json& v) {
    v["info"]["nativeSession"] = {{"agent", "claude"}, {"id", "x"}, {"cwd", "/w"}, {"nativePath", "/n"}};
  });
  EXPECT_EQ(load_error(), "could not restore daemon session record: stored native session identity does not match its binding");
}

// Whatever the writer produces, the loader takes back: every state with
// every origin and an empty or small ring, and full rings, one of them with
// a baseline so large that the writer left the oldest output out.
TEST_F(Loader, AcceptsEveryRecordTheWriterProduces) {
  const std::vector<std::optional<ProviderSessionBindingSnapshot>> bindings = {
      std::nullopt, test::exact_binding(project_), test::sample_binding(project_), test::fresh_binding(3, project_)};
  const std::vector<SessionState> states = {SessionState::pending(), SessionState::running(), SessionState::stopped(),
                                            SessionState::interrupted("x"), SessionState::exited(std::nullopt),
                                            SessionState::failed("y")};
  size_t n = 0;
  auto put_one = [&](const SessionState& state, const std::optional<ProviderSessionBindingSnapshot>& binding,
                     const std::string& output) {
    SessionInfo i = info(uuid_v4());
    i.state = state;
    // next_seq is far above the output size, so every stored range begins well above sequence 0.
    i.next_seq = 9'000'000;
    put_record(i, binding, output);
    ++n;
  };
  for (const auto& binding : bindings) {
    for (const auto& state : states) put_one(state, binding, n % 2 == 0 ? std::string() : std::string("small"));
  }
  // Exactly kOutputRingCapacity bytes, a full ring.
  const std::string full(kOutputRingCapacity, 'f');
  put_one(SessionState::running(), test::exact_binding(project_), full);
  // The binding is built with a version of 10000 and a long native path, which makes the record
  // large.
  const auto oversized = test::fresh_binding(10000, project_, "/Users/someone/.claude/projects/" +
                                                                  std::string(100, 'p') + "/");
  put_one(SessionState::exited(0), oversized, full);
  auto r = load();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // n counts every record put, 26 in all, and each must load.
  EXPECT_EQ((*r)->size(), n);
}

}  // namespace
}  // namespace qh
