/*
 * Records and looks up which tenant owns a job in the resource_owners table, keyed by the kind
 * "job" and the job id. Recording never replaces an owner already there. A lookup treats a missing
 * row, or the absence of any store, as the local tenant. Any lookup failure is wrapped into a
 * single "auth store unavailable" error carrying the database's message.
 */
#include "mcp_server/authz/owners.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/clock.h"
#include "store/statement.h"

namespace qh {

namespace {

// The kind column's value for jobs, used by both the write and the read; the two must agree or
// lookups find nothing.
constexpr std::string_view kJobKind = "job";

Result<std::string> job_owner_query(const AuthStore& store, std::string_view job_id) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(),
                                         "SELECT tenant_id FROM resource_owners WHERE kind=?1 AND resource_id=?2"));
  QH_TRY_STATUS(stmt.bind(kJobKind, job_id));
  QH_TRY_ASSIGN(row, stmt.step());
  // No row means the job's owner was never recorded, which counts as the local tenant rather than
  // as an error.
  if (!row) return std::string(kLocalTenant);
  return stmt.read_text(0);
}

}  // namespace

Status auth_store_record_job_owner(const AuthStore& store, std::string_view job_id, std::string_view tenant_id) {
  // INSERT OR IGNORE drops a conflicting second record without an error, and the call still
  // succeeds.
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(),
                                         "INSERT OR IGNORE INTO resource_owners(kind, resource_id, tenant_id, "
                                         "created_at_ms) VALUES(?1,?2,?3,?4)"));
  // Time clamped at zero, as for tenants.
  QH_TRY_STATUS(stmt.bind(kJobKind, job_id, tenant_id, std::max<int64_t>(clock_now_ms(), 0)));
  return stmt.run();
}

Result<std::string> auth_store_job_owner(const AuthStore* store, std::string_view job_id) {
  // Without an auth store, every job belongs to the local tenant.
  if (store == nullptr) return std::string(kLocalTenant);
  auto owner = job_owner_query(*store, job_id);
  // Every failure in the query, from prepare to step, becomes the same error, with the database's
  // text as its detail.
  if (!owner.ok()) return AppError(fmt::format("auth store unavailable: {}", owner.error().to_string()));
  return owner;
}

}  // namespace qh
