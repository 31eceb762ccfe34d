#pragma once
// Tenants of the authentication store: the workspaces API keys and grants
// belong to. Created enabled, disabled once for good; `local` is built in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mcp_server/auth/auth_store.h"

namespace qh {

struct TenantRecord {
  std::string id;
  std::string name;
  int64_t created_at_ms = 0;
  std::optional<int64_t> disabled_at_ms;  // set once disabled
  bool operator==(const TenantRecord&) const = default;
};

// "no tenant {}" when there is no such id.
Result<TenantRecord> auth_store_get_tenant(const AuthStore& store, std::string_view id);
// Ordered by creation time, then id.
Result<std::vector<TenantRecord>> auth_store_list_tenants(const AuthStore& store);
// The id trimmed and lower-cased must be 2-32 characters of a-z, 0-9 and
// "-" starting with a letter or digit, and not `local`; the name (the id as
// typed when none is given) passes validate_short_text. Refusals: the id
// rule, "tenant `local` is the built-in owner tenant", the name's,
// "tenant {} already exists".
Result<TenantRecord> auth_store_create_tenant(const AuthStore& store, std::string_view id,
                                              const std::optional<std::string>& name);
// The id exactly as given. "the local owner tenant cannot be disabled";
// "no enabled tenant {}" for an absent or already disabled one.
Status auth_store_disable_tenant(const AuthStore& store, std::string_view id);

// A short stored text (tenant name, key label): trimmed, at most 64
// characters ("{label} must be at most 64 characters") and without control
// characters ("{label} must not contain control characters"). Empty passes.
Result<std::string> validate_short_text(std::string_view value, std::string_view label);

}  // namespace qh
