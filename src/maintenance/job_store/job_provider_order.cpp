/*
 * Saves or clears an operator's provider order for one local-tenant job and reads it back. The
 * order is stored as a single comma-joined text column. Names are validated before anything is
 * written, and since a valid name can never contain a comma, splitting the stored text returns the
 * list that was saved. The row change and a Note event go through one store write and commit
 * together.
 */
#include "maintenance/job_store/job_provider_order.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "maintenance/job_store/job_rows.h"
#include "maintenance/job_store/job_write.h"
#include "store/statement.h"

namespace qh {

namespace {

// Only the letters a–z are allowed, 1 to 32 of them. For example, "abc1" and "ab,c" are refused,
// and the lack of commas is what keeps the joined storage reversible.
bool provider_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

// An empty list, a list of nine names, or any bad name all give the same message.
Status validate_provider_order(const std::vector<std::string>& providers) {
  bool ok = !providers.empty() && providers.size() <= 8;
  for (const auto& name : providers) ok = ok && provider_name_ok(name);
  if (ok) return ok_status();
  return AppError("A provider order is 1–8 lowercase provider names");
}

}  // namespace

// The join on jobs limits the read to the local tenant. An order row whose job is not in that
// tenant reads as none.
Result<std::optional<std::vector<std::string>>> job_store_get_provider_order(JobStore& store, std::string_view job_id) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.conn(),
                                         "SELECT o.providers FROM job_provider_orders o JOIN jobs j ON j.job_id = "
                                         "o.job_id WHERE j.tenant_id=?1 AND o.job_id=?2"));
  QH_TRY_STATUS(stmt.bind(kJobLocalTenant, job_id));
  QH_TRY_ASSIGN(row, stmt.step());
  if (!row) return std::optional<std::vector<std::string>>();
  QH_TRY_ASSIGN(text, stmt.read_text(0));
  std::vector<std::string> names;
  size_t start = 0;
  // Splits at every comma and keeps the piece after the last one. For example, "aa,bb" becomes
  // {"aa", "bb"}, and text with no comma becomes a single name.
  while (true) {
    const size_t comma = text.find(',', start);
    names.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return std::optional<std::vector<std::string>>(std::move(names));
}

Status job_store_set_provider_order(JobStore& store, std::string_view job_id,
                                    const std::optional<std::vector<std::string>>& providers, int64_t now_ms) {
  // Validation runs before the write opens, so a bad list touches nothing.
  if (providers) QH_TRY_STATUS(validate_provider_order(*providers));
  sqlite3* db = store.conn();
  QH_TRY_ASSIGN(write, JobStoreWrite::begin(db));
  QH_TRY_ASSIGN(loaded, job_store_get_job(db, kJobLocalTenant, job_id));
  // A job missing from the local tenant returns its error here, before anything is committed.
  QH_TRY_ASSIGN(job, job_expect_found(std::move(loaded)));
  std::string note;
  if (providers) {
    const std::string joined = fmt::format("{}", fmt::join(*providers, ","));
    // The upsert replaces an existing order and refreshes updated_at_ms. Without it, a second save
    // would fail on the job_id conflict.
    QH_TRY_ASSIGN(upsert, Statement::prepare(db,
                                             "INSERT INTO job_provider_orders (job_id, providers, updated_at_ms) VALUES "
                                             "(?1, ?2, ?3) ON CONFLICT(job_id) DO UPDATE SET providers=excluded.providers, "
                                             "updated_at_ms=excluded.updated_at_ms"));
    QH_TRY_STATUS(upsert.bind(job.job_id, joined, now_ms));
    QH_TRY_STATUS(upsert.run());
    note = fmt::format("provider order set to {}", joined);
  } else {
    // Deleting when no row exists is not an error, so clearing twice still succeeds and still adds
    // a note.
    QH_TRY_ASSIGN(remove, Statement::prepare(db, "DELETE FROM job_provider_orders WHERE job_id=?1"));
    QH_TRY_STATUS(remove.bind(job.job_id));
    QH_TRY_STATUS(remove.run());
    note = "provider order cleared; the policy order applies";
  }
  // The note goes in the same write as the row change, so the history never disagrees with the
  // stored order.
  QH_TRY_STATUS(job_store_append_event(db, job.job_id, now_ms, JobEventKind::Note, std::nullopt, std::nullopt,
                                       kJobLocalOperator, note));
  return write.commit();
}

}  // namespace qh
