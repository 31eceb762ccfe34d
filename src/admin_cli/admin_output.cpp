/*
 * Renders auth-store records for the admin tool in two forms: JSON objects written into a
 * JsonWriter, and single text lines each ending in a line feed. The text forms pass stored strings
 * such as ids, names, labels and targets through escape_control_chars before formatting, while the
 * JSON forms hand the raw values to the writer. Absent times read "never" and absent tenants or
 * targets read "-" in text. Only created_key_text and api_key_to_json given a CreatedKey include
 * the plain key text.
 */
#include "admin_cli/admin_output.h"

#include <fmt/format.h>

#include "core/clock.h"
#include "core/text.h"
#include "json/writer.h"

namespace qh {

namespace {

// Absent times print the caller's placeholder instead of a formatted time.
std::string optional_time(const std::optional<int64_t>& ms, std::string_view absent) {
  return ms ? format_time_ms(*ms) : std::string(absent);
}

std::string shown(std::string_view stored) { return escape_control_chars(stored); }

std::string shown_or_dash(const std::optional<std::string>& stored) { return stored ? shown(*stored) : "-"; }

void scope_names_to_json(JsonWriter& w, const std::vector<Scope>& scopes) {
  w.begin_array();
  for (Scope s : scopes) w.value(scope_name(s));
  w.end_array();
}

}  // namespace

void tenant_to_json(JsonWriter& w, const TenantRecord& t) {
  w.begin_sorted_object()
      .member("created_at_ms", t.created_at_ms)
      .member("disabled_at_ms", t.disabled_at_ms)
      .member("id", t.id)
      .member("name", t.name)
      .end_object();
}

// With a CreatedKey, the "key" and "warning" members are added; without one, the object carries
// only stored fields.
void api_key_to_json(JsonWriter& w, const ApiKeyRecord& k, const CreatedKey* created) {
  w.begin_sorted_object()
      .member("created_at_ms", k.created_at_ms)
      .member("expires_at_ms", k.expires_at_ms)
      .member("id", k.public_id)
      .member("kind", key_kind_name(k.kind))
      .member("label", k.label)
      .member("last_used_at_ms", k.last_used_at_ms)
      .member("revoked_at_ms", k.revoked_at_ms)
      .key("scopes");
  scope_names_to_json(w, k.scopes);
  w.member("tenant", k.tenant_id);
  if (created != nullptr) {
    w.member("key", created->key_text).member("warning", "shown once: Quillhart stores only its SHA-256 digest");
  }
  w.end_object();
}

void grant_row_to_json(JsonWriter& w, const GrantRow& g) {
  w.begin_sorted_object()
      .member("granted_at_ms", g.granted_at_ms)
      .member("granted_by", g.granted_by)
      .member("target", g.target)
      .member("tenant_id", g.tenant_id)
      .end_object();
}

void audit_row_to_json(JsonWriter& w, const AuditRow& a) {
  w.begin_sorted_object()
      .member("actor", a.entry.actor)
      .member("at_ms", a.at_ms)
      .member("event", a.entry.event)
      .member("id", a.id)
      .member("key_id", a.entry.key_id)
      .member("outcome", a.entry.outcome)
      .member("request_id", a.entry.request_id)
      .member("target", a.entry.target)
      .member("tenant_id", a.entry.tenant_id)
      .end_object();
}

std::string tenant_line(const TenantRecord& t) {
  // Any disabled time marks the tenant "disabled", whatever its value.
  return fmt::format("{} {} {}\n", shown(t.id), t.disabled_at_ms ? "disabled" : "enabled", shown(t.name));
}

std::string api_key_line(const ApiKeyRecord& k) {
  // "revoked" or "active" depends only on revoked_at_ms, so a key past its expiry still shows
  // "active" here.
  return fmt::format("{} {} tenant={} kind={} scopes={} expires={} last_used={} {}\n", shown(k.public_id),
                     k.revoked_at_ms ? "revoked" : "active", shown(k.tenant_id), key_kind_name(k.kind),
                     scope_list_display(k.scopes), optional_time(k.expires_at_ms, "never"),
                     optional_time(k.last_used_at_ms, "never"), shown(k.label));
}

std::string grant_line(const GrantRow& g) {
  return fmt::format("{} {} granted {} by {}\n", shown(g.tenant_id), shown(g.target), format_time_ms(g.granted_at_ms),
                     shown(g.granted_by));
}

std::string audit_line(const AuditRow& a) {
  // A row without tenant or target prints "-", as in "7 <time> tenant=- actor=local-operator
  // tenant_create t1 -> ok".
  return fmt::format("{} {} tenant={} actor={} {} {} -> {}\n", a.id, format_time_ms(a.at_ms),
                     shown_or_dash(a.entry.tenant_id), shown(a.entry.actor), shown(a.entry.event),
                     shown_or_dash(a.entry.target), shown(a.entry.outcome));
}

std::string created_key_text(std::string_view heading, const CreatedKey& created) {
  const ApiKeyRecord& k = created.record;
  // The heading is "Created" or "Rotated <id> into", so the first line reads "Created key <key
  // text>"; the key text and public id are printed without escaping.
  return fmt::format(
      "{} key {}\n"
      "  id:      {}\n"
      "  tenant:  {}\n"
      "  kind:    {}\n"
      "  scopes:  {}\n"
      "  expires: {}\n"
      "Store it now: Quillhart keeps only its SHA-256 digest and cannot show it again.\n",
      heading, created.key_text, k.public_id, shown(k.tenant_id), key_kind_name(k.kind), scope_list_display(k.scopes),
      optional_time(k.expires_at_ms, "never"));
}

}  // namespace qh
