/*
 * Tests the session record writer. session_build makes a DaemonSession that knows its records
 * directory, and the tests push bytes into its output ring under state_mutex and set dirty.
 * session_write_record then serialises spec, info, binding and ring output into <id>.json, and
 * session_record_parse reads that file back. Each test gets a fresh temporary directory and finds
 * the file by the sample id. The tests cover the JSON layout, mode 0600 under any umask,
 * byte-exact round trips, canonical file names, removal stopping later saves, failure handling
 * through dirty and recovery_error, concurrent and batched saves, skipped unchanged writes, and
 * the size cap that trims the oldest output.
 */
#include "daemon/sessions/session_record.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <thread>
#include <vector>

#include "core/hash.h"
#include "core/random.h"
#include "daemon/sessions/daemon_session.h"
#include "daemon/daemon_samples.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

// Fixture: make builds the sample session with a full-size ring inside the test's own directory,
// and file() names where that session's record lands.
class RecordWriter : public ::testing::Test {
 protected:
  // Created before any save so writes have a target directory and the is_empty checks have
  // something to inspect.
  void SetUp() override { std::filesystem::create_directories(dir_ / "sessions"); }
  // binding defaults to none, which the empty-session test expects to appear as "binding":null.
  std::shared_ptr<DaemonSession> make(std::optional<ProviderSessionBindingSnapshot> binding = std::nullopt) {
    return session_build(test::kSampleId, test::sample_spec(), kOutputRingCapacity, std::move(binding),
                         dir_ / "sessions");
  }
  // Only valid for sessions built with test::kSampleId; tests using other ids compose their own
  // paths.
  std::filesystem::path file() const { return dir_ / "sessions" / (std::string(test::kSampleId) + ".json"); }
  // On a parse error it records a non-fatal failure and returns a default SessionRecord, so the
  // caller keeps running and fails on its own field checks.
  SessionRecord read_back() {
    auto record = session_record_parse(test::read_all(file()));
    EXPECT_TRUE(record.ok()) << record.error().to_string();
    return record.ok() ? std::move(record).value() : SessionRecord{};
  }
  // Appends bytes the way a producer would: under state_mutex, onto the ring, then sets dirty so
  // the following save has pending changes.
  void push(DaemonSession& s, std::string_view bytes) {
    std::lock_guard lock(s.state_mutex());
    session_ring_push(s.state().ring, bytes);
    s.state().dirty = true;
  }
  test::TempDir dir_;
};

// With nothing pushed, the text opens with version 1 and the spec, and closes with a null binding,
// empty output and null endedAt.
TEST_F(RecordWriter, EmptySessionWritesEmptyOutputAndNulls) {
  auto s = make();
  ASSERT_TRUE(session_write_record(*s).ok());
  const std::string text = test::read_all(file());
  // The prefix and suffix checks pin field order, so reordering fields in the serializer breaks
  // this even when the JSON stays valid.
  EXPECT_TRUE(text.starts_with(R"({"version":1,"spec":{"target":{"kind":"agent","agent":"claude"},)")) << text;
  EXPECT_TRUE(text.ends_with(R"(,"binding":null,"output":"","endedAt":null})")) << text;
  EXPECT_NE(text.find(R"("firstSeq":0,"nextSeq":0,"lastLimit":null,"nativeSession":null,)"), std::string::npos);
  // The mode is compared exactly: owner read and write, nothing else.
  EXPECT_EQ(test::file_mode(file()), 0600U);
  // A successful write leaves the session clean.
  EXPECT_FALSE(s->state().dirty);
}

// Pushing capacity+1000 bytes and then "tail" overflows the ring. next_seq counts every byte ever
// pushed (capacity+1004), first_seq is next_seq minus capacity, and only the newest capacity bytes
// survive, ending in "xtail".
TEST_F(RecordWriter, RecordHoldsTheRingAndTheBindingsNativeSession) {
  auto s = make(test::exact_binding());
  push(*s, std::string(kOutputRingCapacity + 1000, 'x'));
  push(*s, "tail");
  ASSERT_TRUE(session_write_record(*s).ok());
  SessionRecord r = read_back();
  EXPECT_EQ(r.info.next_seq, kOutputRingCapacity + 1004);
  EXPECT_EQ(r.info.first_seq, r.info.next_seq - kOutputRingCapacity);
  auto output = base64_decode(r.output_base64);
  ASSERT_TRUE(output.ok());
  EXPECT_EQ(output->size(), kOutputRingCapacity);
  EXPECT_TRUE(output->ends_with("xtail"));
  // With an exact binding, the record's info names the bound native session.
  ASSERT_TRUE(r.info.native_session);
  EXPECT_EQ(r.info.native_session->id, "native-1");
  EXPECT_EQ(r.binding, test::exact_binding());

  // A fresh binding has no native session yet, so the saved info has none.
  auto fresh = make(test::fresh_binding(2));
  ASSERT_TRUE(session_write_record(*fresh).ok());
  EXPECT_FALSE(read_back().info.native_session);
}

// An exit with no code serialises the code as null, and ended_at is written as a plain integer in
// the last field.
TEST_F(RecordWriter, ExitedWithoutCodeAndEndedAt) {
  auto s = make();
  {
    std::lock_guard lock(s->state_mutex());
    s->state().state = SessionState::exited(std::nullopt);
    s->state().ended_at = 1767226000;
  }
  ASSERT_TRUE(session_write_record(*s).ok());
  const std::string text = test::read_all(file());
  EXPECT_NE(text.find(R"("state":{"kind":"exited","code":null})"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("endedAt":1767226000})"));
}

// Read back and written again, a record is the same text.
TEST_F(RecordWriter, RecordReadsBackByteForByte) {
  // Both binding kinds must survive parse and re-serialise. Each field is set to an awkward value:
  // the largest 32-bit exit code, a limit message holding quotes and a tab, a recovery error, and
  // binary output.
  for (const auto& binding : {test::exact_binding(), test::fresh_binding(3)}) {
    SessionInfo info = test::sample_info();
    info.state = SessionState::exited(4294967295U);
    info.next_seq = 1'000'000;
    info.last_limit = LimitEvent{AgentKind::Claude, LimitKind::UsageLimit, LimitSource::PtyPattern,
                                 LimitConfidence::High, 1767230000, "limit \"reached\"\t", 1767229000};
    // Taken from the binding so the record's native session matches the binding it is saved with.
    info.native_session = clone_native_task_session(binding);
    info.recovery_error = "Session recovery state could not be saved: disk full";
    // The explicit length keeps the leading NUL. The 11 bytes include a raw 0xFF, which only
    // survives in JSON because output is base64-encoded.
    const std::string output("\x00\x01 output \xFF", 11);
    // The last argument is the ended_at value written into the record.
    auto text = session_record_serialize(test::sample_spec(), info, binding, output, 1767231000);
    ASSERT_TRUE(text.ok()) << text.error().to_string();
    auto record = session_record_parse(*text);
    ASSERT_TRUE(record.ok()) << record.error().to_string();
    EXPECT_EQ(record->info, info);
    EXPECT_EQ(record->binding, binding);
    auto output_back = base64_decode(record->output_base64);
    ASSERT_TRUE(output_back.ok());
    EXPECT_EQ(*output_back, output);
    // Re-serialising the parsed values must give identical text, so each value has exactly one
    // spelling in the format.
    auto again = session_record_serialize(record->spec, record->info, record->binding, *output_back,
                                          record->ended_at);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *text);
  }
}

// A session id in another accepted form is saved under its canonical form,
// the only file name the loader accepts; removing it finds that file too.
TEST_F(RecordWriter, IdInAnotherFormIsSavedUnderItsCanonicalName) {
  // file() is built from test::kSampleId, so this passes only when that id is the canonical form
  // of this uppercase id; removal must resolve the same name.
  auto s = session_build("5F0C3A1E-8D2B-4E6F-A9C7-1B3D5E7F9A20", test::sample_spec(), 16, std::nullopt,
                         dir_ / "sessions");
  ASSERT_TRUE(session_write_record(*s).ok());
  EXPECT_TRUE(std::filesystem::exists(file()));
  ASSERT_TRUE(session_remove_record(*s).ok());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(RecordWriter, RemovingTheRecordOfAnInvalidIdFailsAndKeepsSaving) {
  // A failed removal must not set record_deleted, otherwise later saves of this session would be
  // silently skipped.
  auto s = session_build("not-a-uuid", test::sample_spec(), 16, std::nullopt, dir_ / "sessions");
  auto r = session_remove_record(*s);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(s->record_deleted().load());
}

TEST_F(RecordWriter, RecordIsPrivateWhateverTheUmask) {
  // umask 0277 would strip owner write from a newly created file. umask is process-wide, so it is
  // restored right after the save and before any assertion can return early.
  const mode_t old = ::umask(0277);
  auto s = make();
  auto r = session_write_record(*s);
  ::umask(old);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(test::file_mode(file()), 0600U);
}

// After a successful remove, record_deleted turns later saves into no-ops: the next write reports
// success but creates no file.
TEST_F(RecordWriter, ForgottenSessionIsNeverWrittenAgain) {
  auto s = make();
  ASSERT_TRUE(session_write_record(*s).ok());
  ASSERT_TRUE(session_remove_record(*s).ok());
  EXPECT_FALSE(std::filesystem::exists(file()));
  ASSERT_TRUE(session_write_record(*s).ok());
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_TRUE(session_remove_record(*s).ok());  // already gone is fine
}

TEST_F(RecordWriter, InvalidIdIsNeverSavedAndStaysDirty) {
  // An invalid id is refused before any file is touched, and dirty stays set because nothing was
  // saved.
  auto s = session_build("not-a-uuid", test::sample_spec(), 16, std::nullopt, dir_ / "sessions");
  auto r = session_write_record(*s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid session record id");
  EXPECT_TRUE(s->state().dirty);
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "sessions"));
}

// session_persist_record_or_note reports the failure without returning it. It keeps dirty, stores
// recovery_error with a fixed prefix, and prints that text to stderr after the daemon prefix,
// followed by a newline.
TEST_F(RecordWriter, FailedSaveRemovesItsTemporaryFileAndNotesRecoveryError) {
  auto s = make();
  // A directory in place of the record: the rename fails, whoever runs this.
  std::filesystem::create_directories(file() / "occupied");
  push(*s, "more");
  testing::internal::CaptureStderr();
  session_persist_record_or_note(*s);
  const std::string err = testing::internal::GetCapturedStderr();
  // The obstructing directory is left untouched.
  EXPECT_TRUE(std::filesystem::is_directory(file() / "occupied"));
  // A failed save must delete its temporary file, so no .tmp entry may remain.
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "sessions")) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
  std::lock_guard lock(s->state_mutex());
  EXPECT_TRUE(s->state().dirty);
  ASSERT_TRUE(s->state().recovery_error);
  EXPECT_TRUE(s->state().recovery_error->starts_with(
      "Session recovery state could not be saved: could not persist daemon session record: "))
      << *s->state().recovery_error;
  EXPECT_EQ(err, "quillhart daemon: " + *s->state().recovery_error + "\n");
}

// Four threads each push 1000 bytes and save, ten times: 4×10×1000 = 40000 bytes, which all fit in
// the ring. Every concurrent save must succeed and leave a whole file.
TEST_F(RecordWriter, ConcurrentSavesProduceWholeRecords) {
  auto s = make();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        push(*s, std::string(1000, static_cast<char>('a' + t)));
        EXPECT_TRUE(session_write_record(*s).ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  // A final save after the joins makes the file reflect every push, whichever concurrent save
  // finished last.
  ASSERT_TRUE(session_write_record(*s).ok());
  SessionRecord r = read_back();
  EXPECT_EQ(r.info.next_seq, 40000U);
  EXPECT_EQ(base64_decode(r.output_base64)->size(), 40000U);
  // Only .json entries may remain; racing saves leak no temporary files.
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "sessions")) {
    EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
  }
}

// Returns the record's inode, or 0 when stat fails. A save that replaces the file gives it a new
// inode, so an equal inode means the file was left alone.
ino_t saved_record_inode(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A save whose text would not change leaves the file as it is; any change
// writes it again, and so does the first save after a failed one, whose
// file may hold anything.
TEST_F(RecordWriter, AnUnchangedRecordIsNotWrittenAgain) {
  auto s = make(test::exact_binding());
  push(*s, "hello");
  ASSERT_TRUE(session_write_record(*s).ok());
  ino_t last = saved_record_inode(file());
  // A second save with nothing changed keeps the same file.
  ASSERT_TRUE(session_write_record(*s).ok());
  EXPECT_EQ(saved_record_inode(file()), last);

  // Each change alters one part of the state that feeds the record, and each must trigger a
  // rewrite.
  struct Change {
    const char* name;
    std::function<void(SessionStateBlock&)> apply;
  };
  const std::vector<Change> changes = {
      {"output", [](SessionStateBlock& st) { session_ring_push(st.ring, "more"); }},
      {"state", [](SessionStateBlock& st) { st.state = SessionState::stopped(); }},
      {"end time", [](SessionStateBlock& st) { st.ended_at = 1767226000; }},
      {"recovery error", [](SessionStateBlock& st) { st.recovery_error = "noted"; }},
      {"binding", [](SessionStateBlock& st) { st.binding.reset(); }},
  };
  // The changes accumulate; only the first one touches output, so from then on the output stays
  // "hellomore".
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(s->state_mutex());
      c.apply(s->state());
    }
    ASSERT_TRUE(session_write_record(*s).ok());
    EXPECT_NE(saved_record_inode(file()), last);
    last = saved_record_inode(file());
    SessionRecord r = read_back();
    // The parsed info equals a fresh snapshot, so the rewrite carries the change.
    EXPECT_EQ(r.info, session_info_snapshot(*s));
    EXPECT_EQ(*base64_decode(r.output_base64), "hellomore");
  }

  // A directory in place of the record makes this save fail with "!" pending. Once the directory
  // is cleared, the next save must write the file even though the state has not changed since the
  // failed attempt.
  push(*s, "!");
  std::filesystem::remove(file());
  std::filesystem::create_directories(file() / "occupied");
  ASSERT_FALSE(session_write_record(*s).ok());
  std::filesystem::remove_all(file());
  ASSERT_TRUE(session_write_record(*s).ok());
  EXPECT_EQ(*base64_decode(read_back().output_base64), "hellomore!");
}

// Saved together, each record is written whole and each result lands in its
// place; saved again unchanged, none is written.
TEST_F(RecordWriter, ManySavesAtOnceWriteEachRecordAndTellEachResult) {
  // Forty valid sessions, session i holding 100000+i copies of one letter. An invalid-id session
  // goes in at index 7, so each valid session after it sits one index later.
  std::vector<std::shared_ptr<DaemonSession>> sessions;
  for (int i = 0; i < 40; ++i) {
    auto s = session_build(uuid_v4(), test::sample_spec(), kOutputRingCapacity, std::nullopt, dir_ / "sessions");
    push(*s, std::string(100000 + i, static_cast<char>('a' + i % 26)));
    sessions.push_back(std::move(s));
  }
  sessions.insert(sessions.begin() + 7,
                  session_build("not-a-uuid", test::sample_spec(), 16, std::nullopt, dir_ / "sessions"));
  // One Status per session, in input order.
  const std::vector<Status> results = sessions_write_records(sessions);
  ASSERT_EQ(results.size(), sessions.size());
  std::vector<ino_t> inodes;
  for (size_t i = 0; i < sessions.size(); ++i) {
    const auto path = dir_ / "sessions" / (sessions[i]->id() + ".json");
    if (i == 7) {
      ASSERT_FALSE(results[i].ok());
      EXPECT_EQ(results[i].error().message(), "invalid session record id");
      continue;
    }
    ASSERT_TRUE(results[i].ok()) << results[i].error().to_string();
    auto r = session_record_parse(test::read_all(path));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // Maps a result index back to its creation index. For example, index 8 holds session 7's
    // output: 100007 copies of 'h'.
    const size_t n = i < 7 ? i : i - 1;
    EXPECT_EQ(*base64_decode(r->output_base64), std::string(100000 + n, static_cast<char>('a' + n % 26)));
    inodes.push_back(saved_record_inode(path));
  }
  (void)sessions_write_records(sessions);
  // Walks the collected inodes in order, skipping index 7 exactly as the collection loop did.
  size_t at = 0;
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (i == 7) continue;
    EXPECT_EQ(saved_record_inode(dir_ / "sessions" / (sessions[i]->id() + ".json")), inodes[at++]);
  }
}

// The size limit: a record of exactly 8 MiB is written as it is; output that
// would take it past the limit is cut from the oldest end; only a record
// too large without any output is refused.
class RecordSize : public ::testing::Test {
 protected:
  // A full baseline of sessions in a deep project folder: with a full ring
  // of output the record would pass 8 MiB.
  static ProviderSessionBindingSnapshot large_binding() {
    return test::fresh_binding(10000, "/work/project", "/Users/someone/.claude/projects/" + std::string(100, 'p') + "/");
  }

  // The record's size with `n` bytes of output.
  static size_t size_with(const std::string& output, std::optional<ProviderSessionBindingSnapshot> binding) {
    // Mirrors the tests' info, with first_seq set so that next_seq − first_seq equals the output
    // length. Returns 0 when serialisation fails.
    SessionInfo info = test::sample_info();
    info.next_seq = 5'000'000;
    info.first_seq = info.next_seq - output.size();
    auto text = session_record_serialize(test::sample_spec(), info, binding, output, std::nullopt);
    return text.ok() ? text->size() : 0;
  }
};

TEST_F(RecordSize, ExactlyTheLimitIsWrittenWhole) {
  // A large fresh baseline leaves room for less than a full ring of output.
  auto binding = large_binding();
  // Pad the version until the room left is a whole number of base64 groups.
  while ((kSessionRecordMaxBytes - size_with("", binding)) % 4 != 0) binding.version += "v";
  // The size of everything except the output characters.
  const size_t fixed = size_with("", binding);
  // Base64 turns 3 bytes into 4 characters, so when the room R is a multiple of 4, R/4×3 bytes
  // fill it exactly. For example, a room of 8 takes 6 bytes.
  const std::string output((kSessionRecordMaxBytes - fixed) / 4 * 3, 'o');
  SessionInfo info = test::sample_info();
  info.next_seq = 5'000'000;
  info.first_seq = info.next_seq - output.size();
  const uint64_t first = info.first_seq;
  auto text = session_record_serialize(test::sample_spec(), info, binding, output, std::nullopt);
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  EXPECT_EQ(text->size(), kSessionRecordMaxBytes);
  // Nothing was cut, so the serializer left the caller's first_seq unchanged.
  EXPECT_EQ(info.first_seq, first);
}

// A full ring plus the large binding passes the cap. The newest bytes are kept (the output still
// ends in "end"), and the text lands just under the cap.
TEST_F(RecordSize, OutputPastTheLimitIsCutFromTheOldestEnd) {
  const auto binding = large_binding();
  std::string output(kOutputRingCapacity, 'o');
  output.replace(output.size() - 3, 3, "end");
  SessionInfo info = test::sample_info();
  info.next_seq = 5'000'000;
  info.first_seq = info.next_seq - output.size();
  auto text = session_record_serialize(test::sample_spec(), info, binding, output, std::nullopt);
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  EXPECT_LE(text->size(), kSessionRecordMaxBytes);
  EXPECT_GT(text->size(), kSessionRecordMaxBytes - 8);
  auto record = session_record_parse(*text);
  ASSERT_TRUE(record.ok());
  auto kept = base64_decode(record->output_base64);
  ASSERT_TRUE(kept.ok());
  EXPECT_LT(kept->size(), output.size());
  EXPECT_TRUE(kept->ends_with("end"));
  EXPECT_EQ(record->info.next_seq - record->info.first_seq, kept->size());
  // info was passed by reference. The serializer advanced its first_seq while trimming, so the
  // record and the caller's info agree, and next_seq − first_seq equals the kept length.
  EXPECT_EQ(record->info.first_seq, info.first_seq);
}

// The version alone exceeds the cap, so no amount of output trimming can fit the record. The save
// fails with the size message and leaves the earlier file byte for byte.
TEST_F(RecordSize, TooLargeWithoutOutputIsRefusedAndOldFileStays) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "sessions");
  auto binding = test::fresh_binding(10000);
  binding.origin = UntrackedOrigin{""};
  binding.version = std::string(9'000'000, 'v');  // never valid, but the writer must not write it
  // Saved first without the oversized binding, so there is an earlier file to protect.
  auto s = session_build(test::kSampleId, test::sample_spec(), 16, std::nullopt, dir / "sessions");
  ASSERT_TRUE(session_write_record(*s).ok());
  const auto path = dir / "sessions" / (std::string(test::kSampleId) + ".json");
  const std::string before = test::read_all(path);
  {
    std::lock_guard lock(s->state_mutex());
    s->state().binding = binding;
  }
  auto r = session_write_record(*s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "session record exceeds its size limit");
  EXPECT_EQ(test::read_all(path), before);
}

}  // namespace
}  // namespace qh
