/*
 * Runs the admin subcommands against the authentication store. admin_command_run opens the store,
 * bundles it with the output stream, the json flag and the random source into an AdminRun, and
 * dispatches on the parsed command to the tenant, key, grant or audit handler. Every handler that
 * changes the store first makes the store call and then passes its result through audited or
 * audited_key, which append the audit row afterwards, so the row records the outcome of an attempt
 * already made. Output is either plain lines or one pretty JSON document; parse_key_lifetime turns
 * `--expires` text into an absolute expiry for key creation and rotation.
 */
#include "admin_cli/admin_command.h"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "admin_cli/admin_output.h"
#include "core/clock.h"
#include "core/overload.h"
#include "core/text.h"
#include "json/json_output.h"
#include "json/writer.h"
#include "mcp_server/auth/audit.h"
#include "mcp_server/auth/auth_store.h"
#include "mcp_server/auth/grants.h"
#include "mcp_server/auth/keys.h"
#include "mcp_server/auth/scopes.h"
#include "mcp_server/auth/tenants.h"

namespace qh {

namespace {

// 24 × 3600 × 1000 milliseconds.
constexpr int64_t kMsPerDay = 86400000;
constexpr int64_t kMsPerHour = 3600000;
// 3650 days, 315,360,000,000 ms; any count within this limit times its unit stays far inside
// int64_t.
constexpr int64_t kMaxLifetimeMs = 3650 * kMsPerDay;

// One subcommand's run: the open store, where it prints and how.
struct AdminRun {
  // Borrowed from admin_command_run, so a run must not outlive the store opened there.
  const AuthStore& store;
  CommandContext& ctx;
  bool json = false;
  // Handed to key creation and rotation; it comes from AdminOptions, so a caller can supply its
  // own source.
  RandomSource random = try_random_bytes;

  // One JSON value, pretty, then a line feed.
  template <typename F>
  Status print_json(F&& write) {
    JsonWriter w(JsonStyle::Pretty);
    write(w);
    // A writer that fails to finish returns its error before anything is printed, so no partial
    // document reaches the output.
    QH_TRY_ASSIGN(text, std::move(w).finish());
    print_json_document(ctx.out, text);
    return ok_status();
  }

  // An array of records under one key.
  template <typename T, typename F>
  Status print_list(std::string_view key, const std::vector<T>& items, F&& to_json, std::string (*line)(const T&)) {
    // Plain mode prints one line per record with no heading, and nothing at all for an empty list;
    // JSON mode still prints the key with an empty array.
    if (!json) {
      for (const T& item : items) ctx.out << line(item);
      return ok_status();
    }
    return print_json([&](JsonWriter& w) {
      w.begin_sorted_object().key(key).begin_array();
      for (const T& item : items) to_json(w, item);
      w.end_array().end_object();
    });
  }

  // Both modes include the key text itself, since this is its only showing.
  Status print_created_key(std::string_view heading, const CreatedKey& created) {
    if (!json) {
      ctx.out << created_key_text(heading, created);
      return ok_status();
    }
    return print_json([&](JsonWriter& w) { api_key_to_json(w, created.record, &created); });
  }
};

// The outcome is left unset here; audited or audited_key fills it in from the store call's result.
AuditEntry admin_audit_entry(std::string event, std::optional<std::string> tenant, std::string target) {
  AuditEntry e;
  e.actor = std::string(kLocalOperator);
  e.event = std::move(event);
  e.tenant_id = std::move(tenant);
  e.target = std::move(target);
  return e;
}

// Appends the audit row of an attempted change. A failed audit write is the
// subcommand's error even when the change succeeded (it stays in the store);
// otherwise the change's own result goes on.
template <typename T>
Result<T> audited(const AuthStore& store, AuditEntry entry, Result<T> outcome) {
  entry.outcome = outcome.ok() ? "ok" : "error";
  // When both the change and the audit write fail, the audit write's error is the one returned.
  QH_TRY_STATUS(auth_store_insert_audit(store, entry));
  return outcome;
}

// Key creation and rotation print the new key before reporting a failed
// audit write: a key already active in the store is useless unless its one
// showing reaches the operator (and a rotation has revoked the old one).
Status audited_key(AdminRun& run, AuditEntry entry, Result<CreatedKey> outcome, std::string_view heading) {
  entry.outcome = outcome.ok() ? "ok" : "error";
  Status audit = auth_store_insert_audit(run.store, entry);
  // A failed creation prints nothing; its error is returned unless the audit write also failed, in
  // which case the audit error takes its place.
  if (!outcome.ok()) return audit.ok() ? std::move(outcome).error() : std::move(audit).error();
  // The key is printed before the audit status is returned, so a failed audit write is reported
  // only after the operator has seen the key.
  QH_TRY_STATUS(run.print_created_key(heading, *outcome));
  return audit;
}

Status tenant_run(AdminRun& run, const TenantCommand& command) {
  return std::visit(
      Overload{
          [&](const TenantCommand::Create& c) -> Status {
            // A tenant's audit row names its id as both tenant and target.
            QH_TRY_ASSIGN(tenant, audited(run.store, admin_audit_entry("tenant_create", c.id, c.id),
                                          auth_store_create_tenant(run.store, c.id, c.name)));
            if (!run.json) {
              run.ctx.out << fmt::format("Created tenant {}\n", escape_control_chars(tenant.id));
              return ok_status();
            }
            return run.print_json([&](JsonWriter& w) { tenant_to_json(w, tenant); });
          },
          [&](const TenantCommand::List&) -> Status {
            QH_TRY_ASSIGN(tenants, auth_store_list_tenants(run.store));
            return run.print_list("tenants", tenants, tenant_to_json, tenant_line);
          },
          [&](const TenantCommand::Disable& c) -> Status {
            QH_TRY_STATUS(audited(run.store, admin_audit_entry("tenant_disable", c.id, c.id),
                                  auth_store_disable_tenant(run.store, c.id)));
            if (!run.json) {
              // The disable call yields no record, so the message echoes the requested id.
              run.ctx.out << fmt::format("Disabled tenant {}\n", escape_control_chars(c.id));
              return ok_status();
            }
            return run.print_json([&](JsonWriter& w) {
              w.begin_sorted_object().member("disabled", true).member("tenant", c.id).end_object();
            });
          },
      },
      command.value);
}

// The tenant of a key for its audit row; nothing when there is no such key.
Result<std::optional<std::string>> key_tenant(const AuthStore& store, std::string_view id) {
  // A failed lookup aborts revoke or rotate before any change and without an audit row; an unknown
  // id yields no tenant, and the store call then decides the outcome.
  QH_TRY_ASSIGN(key, auth_store_get_key(store, id));
  return key ? std::optional<std::string>(key->tenant_id) : std::nullopt;
}

Status key_run(AdminRun& run, const KeyCommand& command) {
  return std::visit(
      Overload{
          [&](const KeyCommand::Create& c) -> Status {
            // Kind, scopes and expiry are all checked before the store is touched, so a rejected
            // argument writes no audit row.
            const auto kind = key_kind_parse(c.kind);
            if (!kind) return AppError(fmt::format("unknown key kind {}; use operator, tenant or machine", c.kind));
            QH_TRY_ASSIGN(scopes, parse_scope_list(c.scopes));
            QH_TRY_ASSIGN(expires, parse_key_lifetime(c.expires, clock_now_ms()));
            NewKeyRequest request{c.tenant, *kind, c.label, std::move(scopes), expires};
            // The new key's id is unknown until creation, so the audit target is the tenant.
            return audited_key(run, admin_audit_entry("key_create", c.tenant, c.tenant),
                               auth_store_create_key(run.store, request, run.random), "Created");
          },
          [&](const KeyCommand::List& c) -> Status {
            QH_TRY_ASSIGN(keys, auth_store_list_keys(run.store, c.tenant));
            return run.print_list(
                "keys", keys, [](JsonWriter& w, const ApiKeyRecord& k) { api_key_to_json(w, k); }, api_key_line);
          },
          [&](const KeyCommand::Revoke& c) -> Status {
            QH_TRY_ASSIGN(tenant, key_tenant(run.store, c.id));
            QH_TRY_ASSIGN(key, audited(run.store, admin_audit_entry("key_revoke", tenant, c.id),
                                       auth_store_revoke_key(run.store, c.id)));
            if (!run.json) {
              run.ctx.out << fmt::format("Revoked key {}\n", escape_control_chars(c.id));
              return ok_status();
            }
            return run.print_json([&](JsonWriter& w) { api_key_to_json(w, key); });
          },
          [&](const KeyCommand::Rotate& c) -> Status {
            QH_TRY_ASSIGN(expires, parse_key_lifetime(c.expires, clock_now_ms()));
            QH_TRY_ASSIGN(tenant, key_tenant(run.store, c.id));
            // The heading becomes "Rotated <old id> into", which created_key_text continues with
            // "key <new key text>".
            return audited_key(run, admin_audit_entry("key_rotate", tenant, c.id),
                               auth_store_rotate_key(run.store, c.id, expires, run.random),
                               fmt::format("Rotated {} into", escape_control_chars(c.id)));
          },
      },
      command.value);
}

Status grant_run(AdminRun& run, const GrantCommand& command, GrantKind kind) {
  // Audit event names are the grant kind's name joined to "grant" or "revoke" with an underscore.
  const auto event = [&](std::string_view what) { return fmt::format("{}_{}", grant_kind_name(kind), what); };
  return std::visit(
      Overload{
          [&](const GrantCommand::Grant& c) -> Status {
            QH_TRY_ASSIGN(row, audited(run.store, admin_audit_entry(event("grant"), c.tenant, c.target),
                                       auth_store_grant(run.store, kind, c.tenant, c.target)));
            if (!run.json) {
              run.ctx.out << fmt::format("Granted {} to {}\n", escape_control_chars(row.target),
                                         escape_control_chars(c.tenant));
              return ok_status();
            }
            return run.print_json([&](JsonWriter& w) { grant_row_to_json(w, row); });
          },
          [&](const GrantCommand::Revoke& c) -> Status {
            QH_TRY_STATUS(audited(run.store, admin_audit_entry(event("revoke"), c.tenant, c.target),
                                  auth_store_revoke_grant(run.store, kind, c.tenant, c.target)));
            if (!run.json) {
              run.ctx.out << fmt::format("Revoked {} from {}\n", escape_control_chars(c.target),
                                         escape_control_chars(c.tenant));
              return ok_status();
            }
            return run.print_json([&](JsonWriter& w) {
              // The target appears under a member named after the grant kind.
              w.begin_sorted_object()
                  .member(grant_kind_name(kind), c.target)
                  .member("revoked", true)
                  .member("tenant", c.tenant)
                  .end_object();
            });
          },
          [&](const GrantCommand::List& c) -> Status {
            QH_TRY_ASSIGN(rows, auth_store_list_grants(run.store, kind, c.tenant));
            return run.print_list("grants", rows, grant_row_to_json, grant_line);
          },
      },
      command.value);
}

}  // namespace

Result<std::optional<int64_t>> parse_key_lifetime(std::string_view text, int64_t now_ms) {
  // Trimmed and lowered first, so " 12H " reads as "12h" and "NEVER" as "never"; the error message
  // shows the lowered text.
  const std::string lowered = ascii_lower(trim(text));
  if (lowered == "never") return std::optional<int64_t>();
  const auto bad = [&] { return AppError(fmt::format("bad expiry {}; use 90d, 12h or never", lowered)); };
  if (lowered.empty()) return bad();
  // The last character is the unit and everything before it must be decimal digits: "90d" splits
  // into "90" and 'd', while "d" alone leaves no digits and is rejected.
  const std::string_view digits = std::string_view(lowered).substr(0, lowered.size() - 1);
  const char unit = lowered.back();
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return bad();
  }
  const auto count = parse_u64_decimal(digits);
  int64_t per = 0;
  if (unit == 'd') {
    per = kMsPerDay;
  } else if (unit == 'h') {
    per = kMsPerHour;
  } else {
    return bad();
  }
  // Too many digits for 64 bits is the same over-long lifetime.
  if (count && *count == 0) return bad();
  // The limit is 3650 for days and 87600 for hours. Example: "90d" gives 90 × 86,400,000 =
  // 7,776,000,000 ms added to now.
  if (!count || *count > static_cast<uint64_t>(kMaxLifetimeMs / per)) return AppError("expiry must be at most 3650 days");
  // A negative clock reading counts as 0, so the expiry is never earlier than the lifetime
  // measured from zero.
  return std::optional<int64_t>(std::max<int64_t>(now_ms, 0) + static_cast<int64_t>(*count) * per);
}

Status admin_command_run(const AdminArgs& args, CommandContext& ctx, const AdminOptions& options) {
  auto opened = open_auth_store(mcp_auth_dir(ctx.data_home));
  // Failing to open the store ends the command before any subcommand runs, so nothing is audited.
  if (!opened.ok()) return std::move(opened).error().context("cannot open the auth store");
  AdminRun run{*opened, ctx, args.json, options.random};
  return std::visit(Overload{
                        [&](const TenantCommand& c) { return tenant_run(run, c); },
                        [&](const KeyCommand& c) { return key_run(run, c); },
                        [&](const AdminCommand::Repo& c) { return grant_run(run, c.grant, GrantKind::Repo); },
                        [&](const AdminCommand::Provider& c) { return grant_run(run, c.grant, GrantKind::Provider); },
                        [&](const AdminCommand::Audit& c) -> Status {
                          // The tenant filter and row limit go straight to the store query.
                          QH_TRY_ASSIGN(rows, auth_store_list_audit(run.store, c.tenant, c.limit));
                          return run.print_list("audit", rows, audit_row_to_json, audit_line);
                        },
                    },
                    args.command.value);
}

}  // namespace qh
