/*
 * Opens a write as an immediate transaction; commit releases the transaction whatever the outcome
 * and returns the commit's status.
 */
#include "job_store/job_write.h"

namespace qh {

Result<JobStoreWrite> JobStoreWrite::begin(sqlite3* db) {
  QH_TRY_ASSIGN(tx, ImmediateTransaction::begin(db));
  return JobStoreWrite(std::move(tx));
}

Status JobStoreWrite::commit() {
  Status result = tx_->commit();
  tx_.reset();
  return result;
}

}  // namespace qh
