#pragma once
// The checks the job store applies to values that come from outside (the
// command line, MCP clients, the maintenance driver) before it touches the
// database. Each returns the first failing rule as a fixed sentence and
// never repairs its input.

#include <string>
#include <string_view>

#include "base/result.h"

namespace qh {

// 1 to 64 bytes of lower-case letters, digits, ".", "_" and "-", starting
// with a letter or digit.
Status validate_tenant_id(std::string_view tenant_id);
// 1 to 128 visible ASCII bytes (a job's owner, a lease owner, an actor).
Status validate_owner(std::string_view owner);
// "owner/name", each part 1 to 100 bytes of ASCII letters, digits, ".", "_"
// and "-"; the name is not "." or "..".
Status validate_repository(std::string_view repository);
// 1 to 200 visible ASCII bytes.
Status validate_idempotency_key(std::string_view key);
// A job id as accepted from outside: 16 to 36 bytes, "job-" and lower-case
// hexadecimal digits.
bool job_id_shape_ok(std::string_view job_id);
// A path relative to the data home that stays inside it: not empty, no
// leading "/", no ".." anywhere, no leading "." component.
Status validate_evidence_ref(std::string_view reference);
// Exactly `length` characters, each 0-9 or a-f.
bool is_lower_hex(std::string_view text, size_t length);
// A maintenance worker id: 1 to 80 bytes of ASCII letters, digits, ".", "_"
// and "-"; returns an owned copy.
Result<std::string> validate_worker_id(std::string_view worker_id);
// The same rule under another label: "{label} must contain 1–80 ASCII
// letters, digits, dots, underscores or hyphens".
Status validate_worker_style_name(std::string_view text, std::string_view label);

}  // namespace qh
