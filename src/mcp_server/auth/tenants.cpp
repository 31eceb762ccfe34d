/*
 * Reads, creates and disables rows of the tenants table in the authentication store, and checks
 * short stored texts such as tenant names. One column list describes a tenant row for both the
 * single lookup and the listing. Creation normalizes and checks the id, checks the name, then
 * inserts with INSERT OR IGNORE and reads the change count to detect a duplicate. Disabling works
 * the same way with an UPDATE that requires disabled_at_ms to be NULL, so through this code a
 * tenant's disabled time is set once and never moved.
 */
#include "mcp_server/auth/tenants.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/text.h"
#include "store/row_fields.h"

namespace qh {

namespace {

// The limit is applied to utf8_char_count's count, not to the byte size.
constexpr size_t kShortTextMaxChars = 64;

// Meant for an already lower-cased id: upper-case letters fail here. For example "ab-1" passes,
// while "-ab" (leading dash) and "a" (too short) fail.
bool tenant_id_well_formed(std::string_view id) {
  if (id.size() < 2 || id.size() > 32) return false;
  const auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(id.front())) return false;
  return std::all_of(id.begin(), id.end(), [&](char c) { return lower_or_digit(c) || c == '-'; });
}

// Pairs column names with TenantRecord members in struct order, and is passed both to row_select
// and to the row readers. A new field therefore needs one entry here.
constexpr RowField<TenantRecord> kTenantColumns[] = {
    row_field<&TenantRecord::id>("id"),
    row_field<&TenantRecord::name>("name"),
    row_field<&TenantRecord::created_at_ms>("created_at_ms"),
    row_field<&TenantRecord::disabled_at_ms>("disabled_at_ms"),
};

}  // namespace

Result<std::string> validate_short_text(std::string_view value, std::string_view label) {
  // Trimming comes first, so surrounding blanks neither count toward the limit nor reach the
  // control-character check, and the trimmed text is what is returned.
  const std::string_view text = trim(value);
  if (utf8_char_count(text) > kShortTextMaxChars) {
    return AppError(fmt::format("{} must be at most {} characters", label, kShortTextMaxChars));
  }
  if (has_control_code(text)) return AppError(fmt::format("{} must not contain control characters", label));
  return std::string(text);
}

Result<TenantRecord> auth_store_get_tenant(const AuthStore& store, std::string_view id) {
  // ?1 is bound to the id exactly as given, with no trimming or lower-casing, so " Acme" does not
  // find the tenant "acme".
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(), row_select(kTenantColumns, "FROM tenants WHERE id=?1")));
  QH_TRY_STATUS(stmt.bind(id));
  QH_TRY_ASSIGN(tenant, row_read_next(stmt, kTenantColumns));
  // An absent row comes back as an empty optional, not as an error; it becomes the "no tenant"
  // error here.
  if (!tenant) return AppError(fmt::format("no tenant {}", id));
  return std::move(*tenant);
}

Result<std::vector<TenantRecord>> auth_store_list_tenants(const AuthStore& store) {
  // The id breaks ties between tenants created in the same millisecond, so the order is the same
  // on every call.
  QH_TRY_ASSIGN(stmt,
                Statement::prepare(store.get(), row_select(kTenantColumns, "FROM tenants ORDER BY created_at_ms, id")));
  return row_read_all(stmt, kTenantColumns);
}

Result<TenantRecord> auth_store_create_tenant(const AuthStore& store, std::string_view id,
                                              const std::optional<std::string>& name) {
  // The id is normalized before any check, so " Acme " is checked, stored and returned as "acme".
  const std::string normalized = ascii_lower(trim(id));
  if (!tenant_id_well_formed(normalized)) {
    return AppError("tenant id must be 2-32 characters of a-z, 0-9 and '-', starting with a letter or digit");
  }
  // The comparison is made after normalization, so "LOCAL" is refused as well.
  if (normalized == kLocalTenant) return AppError("tenant `local` is the built-in owner tenant");
  // With no name given, the id as typed is passed. Trimming happens inside validate_short_text, so
  // " Acme " gets the name "Acme" and the id "acme".
  QH_TRY_ASSIGN(checked_name, validate_short_text(name ? std::string_view(*name) : id, "tenant name"));
  // Clamped at zero so that a clock set before the epoch never stores a negative time.
  const int64_t now = std::max<int64_t>(clock_now_ms(), 0);
  QH_TRY_ASSIGN(stmt, Statement::prepare(store.get(),
                                         "INSERT OR IGNORE INTO tenants(id, name, created_at_ms) VALUES(?1,?2,?3)"));
  QH_TRY_STATUS(stmt.bind(normalized, checked_name, now));
  QH_TRY_STATUS(stmt.run());
  // INSERT OR IGNORE skips a conflicting row without an error, so zero changed rows after the run
  // is read as an existing tenant.
  if (sqlite_changes(store.get()) == 0) return AppError(fmt::format("tenant {} already exists", normalized));
  // Built from the values just bound rather than read back from the table.
  return TenantRecord{normalized, std::move(checked_name), now, std::nullopt};
}

Status auth_store_disable_tenant(const AuthStore& store, std::string_view id) {
  if (id == kLocalTenant) return AppError("the local owner tenant cannot be disabled");
  QH_TRY_ASSIGN(stmt, Statement::prepare(
                          store.get(), "UPDATE tenants SET disabled_at_ms=?2 WHERE id=?1 AND disabled_at_ms IS NULL"));
  QH_TRY_STATUS(stmt.bind(id, std::max<int64_t>(clock_now_ms(), 0)));
  QH_TRY_STATUS(stmt.run());
  // Zero changed rows covers both a missing tenant and one already disabled; the two cases are not
  // told apart.
  if (sqlite_changes(store.get()) != 1) return AppError(fmt::format("no enabled tenant {}", id));
  return ok_status();
}

}  // namespace qh
