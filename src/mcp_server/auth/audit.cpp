/*
 * Appends audit entries and reads them back through prepared statements. The insert binds the
 * current time and the entry's fields in order, and the listing selects the columns kAuditColumns
 * names and maps each row into an AuditRow.
 */
#include "mcp_server/auth/audit.h"

#include <algorithm>

#include "core/clock.h"
#include "store/row_fields.h"

namespace qh {

Status auth_store_insert_audit(const AuthStore& store, const AuditEntry& e) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(),
                                         "INSERT INTO audit(at_ms, tenant_id, key_id, actor, event, target, outcome, "
                                         "request_id) VALUES(?1,?2,?3,?4,?5,?6,?7,?8)"));
  // The time is raised to at least 0, so a clock before the epoch never stores a negative at_ms.
  QH_TRY_STATUS(stmt.bind(std::max<int64_t>(clock_now_ms(), 0), e.tenant_id, e.key_id, e.actor, e.event, e.target,
                          e.outcome, e.request_id));
  return stmt.run();
}

namespace {

// The entries give the selected columns and their order; fields inside entry are reached through
// two member pointers.
constexpr RowField<AuditRow> kAuditColumns[] = {
    row_field<&AuditRow::id>("id"),
    row_field<&AuditRow::at_ms>("at_ms"),
    row_field<&AuditRow::entry, &AuditEntry::tenant_id>("tenant_id"),
    row_field<&AuditRow::entry, &AuditEntry::key_id>("key_id"),
    row_field<&AuditRow::entry, &AuditEntry::actor>("actor"),
    row_field<&AuditRow::entry, &AuditEntry::event>("event"),
    row_field<&AuditRow::entry, &AuditEntry::target>("target"),
    row_field<&AuditRow::entry, &AuditEntry::outcome>("outcome"),
    row_field<&AuditRow::entry, &AuditEntry::request_id>("request_id"),
};

}  // namespace

Result<std::vector<AuditRow>> auth_store_list_audit(const AuthStore& store, const std::optional<std::string>& tenant,
                                                    uint64_t limit) {
  // "?1 IS NULL" lets one statement serve both cases: a null tenant lists every tenant's rows.
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(), row_select(kAuditColumns, "FROM audit WHERE ?1 IS NULL OR "
                                                                               "tenant_id=?1 ORDER BY id DESC LIMIT ?2")));
  // The limit is capped before the signed cast, so a huge unsigned value never turns negative.
  QH_TRY_STATUS(stmt.bind(tenant, static_cast<int64_t>(std::min(limit, kAuditListCap))));
  return row_read_all(stmt, kAuditColumns);
}

}  // namespace qh
