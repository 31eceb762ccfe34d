/*
 * Tests the request-receipt store. remote_receipt_admit records a request ID with its project and
 * action digest, and then either admits the request as new, recalls what is known about a repeat,
 * or refuses it. remote_receipt_record stores the reply text for an admitted ID, and
 * remote_receipt_status reports on an ID without admitting it. The fixture opens a fresh private
 * store under a temporary "daemon" folder for each test, and db() passes the raw handle to every
 * call. A request is admitted first, its reply is recorded after that, and a repeat admission then
 * recalls that reply.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/random.h"
#include "remote/remote_receipts.h"
#include "store/sqlite_db.h"
#include "support/sql_text.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

// Two different digests, so admitting one ID with each one models the same ID reused for another
// action.
constexpr const char* kDigest = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr const char* kOtherDigest = "2222222222222222222222222222222222222222222222222222222222222222";

// True only when the call succeeded and the variant holds ReceiptAdmitted; a recall or an error
// counts as false.
bool admitted(const Result<ReceiptAdmission>& r) { return r.ok() && std::holds_alternative<ReceiptAdmitted>(*r); }

// Assumes the admission is a recall; std::get throws std::bad_variant_access when the variant
// holds anything else.
const RemoteReply& recalled(const Result<ReceiptAdmission>& r) { return std::get<ReceiptRecalled>(r.value()).reply; }

class RemoteReceipts : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path dir = tmp / "daemon";
  fs::path project = "/srv/shop";
  // Members are initialised in declaration order, so tmp and dir exist before the store opens
  // under dir.
  PrivateStore store = remote_receipts_open(dir).value();
  sqlite3* db() { return store.db.get(); }
};

TEST_F(RemoteReceipts, RepeatRecallsTheRecordedReplyAndAnotherDigestIsRefused) {
  const std::string id = uuid_v4();
  ASSERT_TRUE(admitted(remote_receipt_admit(db(), id, project, kDigest)));
  // Admitted but not recorded yet: a repeat is told so, uncertain.
  auto early = remote_receipt_admit(db(), id, project, kDigest);
  EXPECT_EQ(recalled(early).error.value_or(""),
            "Request was accepted but its outcome is unconfirmed. Inspect sessions before issuing a new action; the "
            "same request will never be sent twice.");
  EXPECT_TRUE(recalled(early).uncertain);

  // The largest unsigned 64-bit value checks that the reply text survives recording and recall
  // exactly, since the recalled JSON is compared byte for byte with the text.
  const RemoteReply reply = remote_success_reply(id, nlohmann::json{{"accepted", true}, {"n", 18446744073709551615ull}});
  const std::string text = remote_reply_to_json(reply).value();
  ASSERT_TRUE(remote_receipt_record(db(), id, text).ok());
  // "/srv//shop/" recalls the same reply, so the project path is matched after its doubled and
  // trailing slashes are ignored.
  auto again = remote_receipt_admit(db(), id, fs::path("/srv//shop/"), kDigest);
  EXPECT_EQ(remote_reply_to_json(recalled(again)).value(), text);

  // A different digest under a used ID is refused, and the queries below show the stored digest
  // and reply were left unchanged.
  auto other = remote_receipt_admit(db(), id, project, kOtherDigest);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().to_string(), "Request ID was already used for a different action");
  EXPECT_EQ(test::sql_query_text(db(), "SELECT digest FROM remote_requests WHERE id='" + id + "'"), kDigest);
  EXPECT_EQ(test::sql_query_text(db(), "SELECT reply FROM remote_requests WHERE id='" + id + "'"), text);
  // The same UUID in braces is another request.
  EXPECT_TRUE(admitted(remote_receipt_admit(db(), "{" + id + "}", project, kOtherDigest)));
}

TEST_F(RemoteReceipts, StatusOfUnknownUnconfirmedAndForeignRequests) {
  const std::string unknown = uuid_v4();
  // An unknown ID is not an error: the reply carries the ID, a null result, the uncertain flag and
  // advice to retry with the same ID.
  auto reply = remote_receipt_status(db(), unknown, project).value();
  EXPECT_EQ(reply.id, unknown);
  EXPECT_TRUE(reply.result.is_null());
  EXPECT_TRUE(reply.uncertain);
  EXPECT_EQ(reply.error.value_or(""),
            "Request is unknown. It may not have reached this host. Reconnect using the same request ID to avoid "
            "duplicate input.");
  const std::string id = uuid_v4();
  ASSERT_TRUE(admitted(remote_receipt_admit(db(), id, project, kDigest)));
  EXPECT_TRUE(remote_receipt_status(db(), id, project).value().uncertain);
  // An admitted ID queried under another project is an error, not a report.
  auto foreign = remote_receipt_status(db(), id, "/srv/other");
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().to_string(), "Request belongs to another project");
  // A stored reply that no longer reads is an error, never a success.
  ASSERT_TRUE(remote_receipt_record(db(), id, "{\"id\":1}").ok());
  EXPECT_FALSE(remote_receipt_status(db(), id, project).ok());
  EXPECT_FALSE(remote_receipt_admit(db(), id, project, kDigest).ok());
}

// One recorded row plus 99,998 filler rows makes 99,999, so one more admission fits at 100,000 and
// the next is refused. A repeat of the kept ID still recalls its reply, because a recall adds no
// row.
TEST_F(RemoteReceipts, FullStoreRefusesNewChangesButRecallsOldOnes) {
  const std::string kept = uuid_v4();
  ASSERT_TRUE(admitted(remote_receipt_admit(db(), kept, project, kDigest)));
  const std::string text = remote_reply_to_json(remote_success_reply(kept, nlohmann::json{{"accepted", true}})).value();
  ASSERT_TRUE(remote_receipt_record(db(), kept, text).ok());
  // 99,998 more rows: 99,999 in all.
  ASSERT_TRUE(sqlite_exec(db(),
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<99998) "
                          "INSERT INTO remote_requests(id,workspace,digest) SELECT 'filler-'||i,'/srv/shop','d' FROM n")
                  .ok());
  EXPECT_TRUE(admitted(remote_receipt_admit(db(), uuid_v4(), project, kDigest)));
  auto full = remote_receipt_admit(db(), uuid_v4(), project, kDigest);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().to_string(),
            "Remote receipt storage is full; retained request identities prevent duplicate input");
  // The count stays at 100,000, so the refused admission wrote nothing.
  EXPECT_EQ(test::sql_query_text(db(), "SELECT count(*) FROM remote_requests"), "100000");
  EXPECT_EQ(remote_reply_to_json(recalled(remote_receipt_admit(db(), kept, project, kDigest))).value(), text);
}

TEST_F(RemoteReceipts, ProjectPathMustBeUtf8AndStoreIsPrivate) {
  // A project path that is not valid UTF-8 is refused before any row is written.
  auto bad = remote_receipt_admit(db(), uuid_v4(), fs::path("/srv/\xff"), kDigest);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "Project path must be UTF-8");
  EXPECT_EQ(test::sql_query_text(db(), "SELECT count(*) FROM remote_requests"), "0");
  // The store file is owner-only at 0600, and its folder is owner-only at 0700.
  EXPECT_EQ(test::file_mode(dir / "remote-requests.sqlite3"), 0600u);
  EXPECT_EQ(test::file_mode(dir), 0700u);
}

// Ten threads, each with its own connection to the same file, admit one ID at the same time.
// Exactly one is admitted and none fails, so the others come back as non-error results that are
// not admissions.
TEST_F(RemoteReceipts, ConcurrentAdmissionsOfOneIdAdmitOnce) {
  const std::string id = uuid_v4();
  std::atomic<int> admissions{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] {
      // Each thread opens its own connection instead of sharing the fixture's handle, so the
      // admissions are separate writers to the same file.
      auto own = remote_receipts_open(dir);
      if (!own.ok()) {
        ++failures;
        return;
      }
      auto r = remote_receipt_admit(own->db.get(), id, project, kDigest);
      if (!r.ok()) ++failures;
      if (admitted(r)) ++admissions;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admissions.load(), 1);
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace qh
