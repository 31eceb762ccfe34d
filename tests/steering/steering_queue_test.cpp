/*
 * Exercises the workspace steering queue, a JSON array file in the workspace's hidden directory
 * that is guarded by a sibling lock file. The fixture reads the queue the way the library
 * requires: it takes the queue lock first and then loads through it. The tests cover listing,
 * enqueueing, text and identity validation, and the 8 MiB limit on both reading and saving. They
 * also cover refusal of invalid or linked files, recovery of items left mid-send, and two
 * processes appending at once. Each test gets a fresh temporary directory, so no queue carries
 * over between tests.
 */
#include "steering/steering_queue.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

class SteeringQueueTest : public ::testing::Test {
 protected:
  fs::path ws() const { return tmp.path(); }
  fs::path queue() const { return ws() / ".quillhart" / "steering.json"; }
  // Writes raw bytes without taking the lock, so tests can plant malformed or oversized files that
  // the library itself would never write.
  void write_queue(const std::string& text) const { tmp.write(".quillhart/steering.json", text); }

  // steering_queue_load only accepts a held lock, so the lock is taken first and released when it
  // leaves scope at return. On failure this records a test failure and returns an empty vector, so
  // callers can still compare sizes.
  std::vector<SteeringItem> load() const {
    auto lock = steering_queue_lock(ws());
    EXPECT_TRUE(lock.ok());
    auto items = steering_queue_load(*lock);
    EXPECT_TRUE(items.ok()) << items.error().to_string();
    return items.ok() ? *items : std::vector<SteeringItem>{};
  }

  test::TempDir tmp;
};

TEST_F(SteeringQueueTest, ListingWithoutAQueueCreatesNothing) {
  auto items = steering_queue_list(ws(), std::nullopt);
  ASSERT_TRUE(items.ok());
  EXPECT_TRUE(items->empty());
  // Listing is read-only: when no queue exists, not even the hidden directory is created.
  EXPECT_FALSE(fs::exists(ws() / ".quillhart"));
}

TEST_F(SteeringQueueTest, EnqueueCreatesTheFilesAndWritesEveryKey) {
  auto item = steering_enqueue_message(ws(), "claude-abc", "run the tests");
  ASSERT_TRUE(item.ok()) << item.error().to_string();
  EXPECT_EQ(item->id.size(), 36u);
  EXPECT_EQ(item->state, DeliveryState::Queued);
  EXPECT_EQ(item->attempts, 0u);
  // Both the lock file and the queue file are created readable and writable by the owner only.
  EXPECT_EQ(test::file_mode(ws() / ".quillhart" / "steering.lock"), 0600u);
  EXPECT_EQ(test::file_mode(queue()), 0600u);
  // The file is compact JSON with keys in a fixed order. An unset sentAt or error is written as an
  // explicit null rather than left out, which is why the whole string is compared.
  EXPECT_EQ(test::read_all(queue()),
            "[{\"id\":\"" + item->id + "\",\"session\":\"claude-abc\",\"text\":\"run the tests\",\"queuedAt\":" +
                std::to_string(item->queued_at) + ",\"state\":\"queued\",\"attempts\":0,\"sentAt\":null,\"error\":null}]");
  auto second = steering_enqueue_message(ws(), "codex-x", "second");
  ASSERT_TRUE(second.ok());
  auto all = steering_queue_list(ws(), std::nullopt);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  // Passing a session narrows the list to that session's items, while std::nullopt returns them
  // all.
  auto one = steering_queue_list(ws(), std::string("codex-x"));
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().text, "second");
}

TEST_F(SteeringQueueTest, TextRules) {
  struct SteeringQueueCase {
    std::string text;
    const char* error;  // nullptr: accepted
  };
  // The limit counts bytes, not characters: 65536 'a' bytes pass and 65537 fail. Text that is
  // empty or only white space, including Unicode white space, gets the same length message.
  const char* kLength = "A message must contain 1\xE2\x80\x93" "65536 bytes";
  const char* kControl = "Steering messages cannot contain terminal control characters";
  // Newline and tab are allowed. Carriage return, escape, the C1 next-line character, delete and
  // bell are refused as control characters. Multi-byte UTF-8 letters pass.
  const std::vector<SteeringQueueCase> cases = {
      {std::string(65536, 'a'), nullptr},
      {std::string(65537, 'a'), kLength},
      {"", kLength},
      {" \n\t \n", kLength},
      {"\xE2\x80\x83", kLength},  // an em space only
      {"line one\nline\ttwo", nullptr},
      {"carriage\rreturn", kControl},
      {"escape \x1b[31m", kControl},
      {"next line \xC2\x85", kControl},
      {"delete \x7f", kControl},
      {"bell \x07", kControl},
      {"caf\xC3\xA9", nullptr},
  };
  for (const auto& c : cases) {
    // The trace is cut to 40 bytes so the 64 KiB cases do not flood the output.
    SCOPED_TRACE(c.text.substr(0, 40));
    Status s = validate_steering_text(c.text);
    if (!c.error) {
      EXPECT_TRUE(s.ok()) << s.error().to_string();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

TEST_F(SteeringQueueTest, IdentityRules) {
  // Identities longer than 512 bytes, identities made only of white space, and the empty identity
  // are all refused with the same message.
  for (const std::string& identity : {std::string(513, 'x'), std::string("  \t"), std::string()}) {
    auto item = steering_enqueue_message(ws(), identity, "hello");
    ASSERT_FALSE(item.ok());
    EXPECT_EQ(item.error().message(), "A scoped session identity is required");
  }
  // Exactly 512 bytes is accepted, so the limit is inclusive.
  EXPECT_TRUE(steering_enqueue_message(ws(), std::string(512, 'x'), "hello").ok());
  // A refused message leaves the queue as it was.
  EXPECT_EQ(load().size(), 1u);
}

TEST_F(SteeringQueueTest, SizeLimitOnReadingAndWriting) {
  // Exactly 8 MiB: an array padded with white space after it is read.
  std::string at_limit = "[]";
  // The file totals exactly kSteeringQueueMaxBytes: the two bracket bytes plus padding. Trailing
  // white space counts toward the limit, so one more space pushes it over.
  at_limit.append(kSteeringQueueMaxBytes - at_limit.size(), ' ');
  write_queue(at_limit);
  EXPECT_TRUE(load().empty());
  write_queue(at_limit + " ");
  // The lock is taken directly instead of through load(), because load() would record this
  // expected failure as a test failure.
  auto lock = steering_queue_lock(ws());
  ASSERT_TRUE(lock.ok());
  auto over = steering_queue_load(*lock);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "Steering queue exceeds 8 MiB; archive its completed history before retrying");
  // Released here before the queue is locked again below.
  lock->release();

  write_queue("[]");
  // The 130 items carry 130 × 65536 = 8,519,680 bytes of text alone, more than 8 MiB (8,388,608
  // bytes). The save must therefore fail.
  std::vector<SteeringItem> big(130, SteeringItem{"id", "s", std::string(65536, 'a'), 1, DeliveryState::Queued, 0, std::nullopt, std::nullopt});
  auto relock = steering_queue_lock(ws());
  ASSERT_TRUE(relock.ok());
  auto saved = steering_queue_save(*relock, big);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message(), "Steering queue exceeds 8 MiB; archive its completed history before retrying");
  // A refused save leaves the earlier file contents exactly as they were.
  EXPECT_EQ(test::read_all(queue()), "[]");
}

TEST_F(SteeringQueueTest, InvalidFilesAreReportedNeverRepaired) {
  // The refused inputs are an empty file, white space only, an object instead of an array, an item
  // without queuedAt, an unknown state, a duplicated key, and content after the array. An empty
  // file is an error even though a missing file lists as empty.
  const std::vector<std::string> bad = {
      "",
      "  \n",
      "{}",
      R"([{"id":"a","session":"s","text":"t"}])",
      R"([{"id":"a","session":"s","text":"t","queuedAt":1,"state":"lost"}])",
      R"([{"id":"a","id":"b","session":"s","text":"t","queuedAt":1}])",
      "[] []",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    write_queue(text);
    auto items = steering_queue_list(ws(), std::nullopt);
    ASSERT_FALSE(items.ok());
    EXPECT_EQ(items.error().message(), "invalid steering queue " + queue().string() +
                                           "; back up and repair the JSON before retrying");
    // On failure the file is neither rewritten nor repaired.
    EXPECT_EQ(test::read_all(queue()), text);
  }
}

TEST_F(SteeringQueueTest, DefaultsOfAbsentKeysAndUnknownKeysIgnored) {
  // Only id, session, text and queuedAt are required. State defaults to queued, attempts to 0, and
  // sentAt and error to null, while the unknown extra key is skipped.
  write_queue(R"([{"id":"a","session":"s","text":"t","queuedAt":5,"extra":[1]}])");
  const auto items = load();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], (SteeringItem{"a", "s", "t", 5, DeliveryState::Queued, 0, std::nullopt, std::nullopt}));
}

TEST_F(SteeringQueueTest, AnItemLeftSendingBecomesUncertainOnAnyRead) {
  // Any read turns a sending item into uncertain, sets its error to kSteeringStoppedSender and
  // writes the change back. This holds even for a list filtered to another session that returns
  // nothing.
  write_queue(R"([{"id":"a","session":"s","text":"t","queuedAt":5,"state":"sending","attempts":1,"error":"old"}])");
  auto listed = steering_queue_list(ws(), std::string("other"));
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
  const auto items = load();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].state, DeliveryState::Uncertain);
  EXPECT_EQ(items[0].error, std::string(kSteeringStoppedSender));
  EXPECT_NE(test::read_all(queue()).find("\"state\":\"uncertain\""), std::string::npos);
}

TEST_F(SteeringQueueTest, SymbolicLinksAreRefused) {
  tmp.write("elsewhere.json", "[]");
  fs::create_directories(ws() / ".quillhart");
  // The link points at a valid empty array, yet reading fails: the queue is not read through a
  // symbolic link.
  fs::create_symlink(ws() / "elsewhere.json", queue());
  auto items = steering_queue_list(ws(), std::nullopt);
  ASSERT_FALSE(items.ok());
  EXPECT_NE(items.error().message().find("could not read steering queue"), std::string::npos);
}

TEST_F(SteeringQueueTest, TwoProcessesEnqueueingAtOnceKeepBothItems) {
  std::vector<pid_t> children;
  // Two forked children each enqueue 20 messages at the same time. Every enqueue reads, appends
  // and saves the queue, so without the lock one child's save could overwrite the other's and
  // fewer than 40 items would remain.
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int k = 0; k < 20 && ok; ++k) ok = steering_enqueue_message(ws(), "s", "from child").ok();
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // 2 children × 20 enqueues = 40 items.
  EXPECT_EQ(load().size(), 40u);
}

}  // namespace
}  // namespace qh
