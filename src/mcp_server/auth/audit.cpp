#include "mcp_server/auth/audit.h"

#include <algorithm>

#include "core/clock.h"
#include "mcp_server/auth/auth_rows.h"
#include "store/statement.h"

namespace qh {

Status auth_store_insert_audit(const AuthStore& store, const AuditEntry& e) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(),
                                         "INSERT INTO audit(at_ms, tenant_id, key_id, actor, event, target, outcome, "
                                         "request_id) VALUES(?1,?2,?3,?4,?5,?6,?7,?8)"));
  QH_TRY_STATUS(stmt.bind(std::max<int64_t>(clock_now_ms(), 0), e.tenant_id, e.key_id, e.actor, e.event, e.target,
                          e.outcome, e.request_id));
  return stmt.run();
}

Result<std::vector<AuditRow>> auth_store_list_audit(const AuthStore& store, const std::optional<std::string>& tenant,
                                                    uint64_t limit) {
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(),
                                         "SELECT id, at_ms, tenant_id, key_id, actor, event, target, outcome, request_id "
                                         "FROM audit WHERE ?1 IS NULL OR tenant_id=?1 ORDER BY id DESC LIMIT ?2"));
  QH_TRY_STATUS(stmt.bind(tenant, static_cast<int64_t>(std::min(limit, kAuditListCap))));
  return collect_auth_rows<AuditRow>(stmt, [](const Statement& row) -> Result<AuditRow> {
    QH_TRY_ASSIGN(id, row.read_int64(0));
    QH_TRY_ASSIGN(at_ms, row.read_int64(1));
    QH_TRY_ASSIGN(tenant_id, row.read_optional_text(2));
    QH_TRY_ASSIGN(key_id, row.read_optional_text(3));
    QH_TRY_ASSIGN(actor, row.read_text(4));
    QH_TRY_ASSIGN(event, row.read_text(5));
    QH_TRY_ASSIGN(target, row.read_optional_text(6));
    QH_TRY_ASSIGN(outcome, row.read_text(7));
    QH_TRY_ASSIGN(request_id, row.read_optional_text(8));
    return AuditRow{id, at_ms,
                    AuditEntry{std::move(actor), std::move(event), std::move(outcome), std::move(tenant_id),
                               std::move(key_id), std::move(target), std::move(request_id)}};
  });
}

}  // namespace qh
