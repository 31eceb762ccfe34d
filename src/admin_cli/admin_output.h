#pragma once
// What `quillhart admin` prints: the text line of each record (stored texts
// with control characters escaped) and its JSON form (objects with their
// keys in ascending byte order).

#include <string>
#include <string_view>

#include "base/result.h"
#include "mcp_server/auth/audit.h"
#include "mcp_server/auth/grants.h"
#include "mcp_server/auth/keys.h"
#include "mcp_server/auth/tenants.h"

namespace qh {

class JsonWriter;

void tenant_to_json(JsonWriter& w, const TenantRecord& tenant);
// The key's members; `created` adds the key text and its warning.
void api_key_to_json(JsonWriter& w, const ApiKeyRecord& key, const CreatedKey* created = nullptr);
void grant_row_to_json(JsonWriter& w, const GrantRow& row);
void audit_row_to_json(JsonWriter& w, const AuditRow& row);

std::string tenant_line(const TenantRecord& tenant);
std::string api_key_line(const ApiKeyRecord& key);
std::string grant_line(const GrantRow& row);
std::string audit_line(const AuditRow& row);
// The key text once, with its facts and the warning that it cannot be shown
// again; the first line is "{heading} key {key text}".
std::string created_key_text(std::string_view heading, const CreatedKey& created);

}  // namespace qh
