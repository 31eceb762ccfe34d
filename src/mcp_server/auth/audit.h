#pragma once
// The audit log of the authentication store: one row per administrative
// change or authenticated call, only ever appended.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "mcp_server/auth/auth_store.h"

namespace qh {

// What is appended; absent texts are stored as NULL.
struct AuditEntry {
  std::string actor;
  std::string event;
  std::string outcome;  // "ok" or "error" for administrative changes
  std::optional<std::string> tenant_id;
  std::optional<std::string> key_id;
  std::optional<std::string> target;
  std::optional<std::string> request_id;
};

// What is read back: the row's id and time, then the entry.
struct AuditRow {
  int64_t id = 0;
  int64_t at_ms = 0;
  AuditEntry entry;
};

// The most rows one listing returns, whatever limit is asked for.
inline constexpr uint64_t kAuditListCap = 10000;

// Appends one row stamped with now; the database error unchanged on failure.
Status auth_store_insert_audit(const AuthStore& store, const AuditEntry& entry);
// Newest first, at most min(limit, 10000) rows, of one tenant or of all.
Result<std::vector<AuditRow>> auth_store_list_audit(const AuthStore& store, const std::optional<std::string>& tenant,
                                                    uint64_t limit);

}  // namespace qh
