#pragma once
// The one way the job store writes: a BEGIN IMMEDIATE transaction, ended by
// COMMIT (then ROLLBACK when the commit left it open), or rolled back when
// dropped unfinished.

#include <optional>

#include "base/result.h"
#include "store/transaction.h"

struct sqlite3;

namespace qh {

class JobStoreWrite {
 public:
  static Result<JobStoreWrite> begin(sqlite3* db);

  Status commit();

 private:
  explicit JobStoreWrite(ImmediateTransaction tx) : tx_(std::move(tx)) {}

  std::optional<ImmediateTransaction> tx_;
};

}  // namespace qh
