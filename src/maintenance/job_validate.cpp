/*
 * Pure character and length checks over string views, built from single-character predicates and
 * all_of. Nothing is trimmed or changed, and the first failing rule becomes the error sentence.
 */
#include "maintenance/job_validate.h"

#include <fmt/format.h>

#include "core/text.h"

namespace qh {

namespace {

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_alnum(char c) { return is_lower_alnum(c) || (c >= 'A' && c <= 'Z'); }
// Allows upper-case letters, unlike the tenant-id rule, which only allows lower-case letters and
// digits.
bool is_name_char(char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-'; }
// Space is printable but not visible, so keys and owners containing a space are refused.
bool is_visible_ascii(char c) { return c != ' ' && is_printable_ascii(c); }
bool is_lower_hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Returns true for empty text, so every caller checks emptiness separately.
bool all_of(std::string_view text, bool (*pred)(char)) {
  for (char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

}  // namespace

Status validate_tenant_id(std::string_view tenant_id) {
  // The first character must be a letter or digit, so ".a" and "-a" fail while "a.-_" passes.
  const bool ok = !tenant_id.empty() && tenant_id.size() <= 64 && is_lower_alnum(tenant_id.front()) &&
                  all_of(tenant_id, [](char c) { return is_lower_alnum(c) || c == '.' || c == '_' || c == '-'; });
  if (ok) return ok_status();
  return AppError(fmt::format("{} must be 1–64 lowercase letters, digits, dots, underscores or hyphens", "Tenant ID"));
}

Status validate_owner(std::string_view owner) {
  if (!owner.empty() && owner.size() <= 128 && all_of(owner, is_visible_ascii)) return ok_status();
  return AppError("Owner must be 1–128 visible ASCII characters");
}

Status validate_repository(std::string_view repository) {
  const size_t slash = repository.find('/');
  if (slash != std::string_view::npos) {
    const std::string_view owner = repository.substr(0, slash);
    const std::string_view name = repository.substr(slash + 1);
    // The name part cannot be "." or "..", but the owner part is only checked by
    // is_repository_name_part.
    if (is_repository_name_part(owner) && is_repository_name_part(name) && name != "." && name != "..") {
      return ok_status();
    }
  }
  return AppError("Repository must be owner/name");
}

Status validate_idempotency_key(std::string_view key) {
  if (!key.empty() && key.size() <= 200 && all_of(key, is_visible_ascii)) return ok_status();
  return AppError("Idempotency key must be 1–200 visible ASCII characters");
}

bool job_id_shape_ok(std::string_view job_id) {
  // The fixed four-byte "job-" prefix leaves 12 to 32 hex digits. For example, "job-" followed by
  // 12 hex digits is exactly 16 bytes, the minimum.
  return job_id.size() >= 16 && job_id.size() <= 36 && job_id.substr(0, 4) == "job-" &&
         all_of(job_id.substr(4), is_lower_hex_char);
}

Status validate_evidence_ref(std::string_view reference) {
  const AppError refused("Evidence ref must stay inside $QUILLHART_HOME");
  if (reference.empty() || reference.front() == '/') return refused;
  bool first = true;
  size_t start = 0;
  // Uses <= so that the text after the last slash is still checked, even when it is empty; start
  // then passes the end and the loop stops.
  while (start <= reference.size()) {
    size_t end = reference.find('/', start);
    if (end == std::string_view::npos) end = reference.size();
    const std::string_view component = reference.substr(start, end - start);
    // A single "." is refused only as the first real component. For example, "./a" fails and
    // "a/./b" passes, while ".." fails anywhere, so "a//../b" fails.
    if (component == ".." || (first && component == ".")) return refused;
    // Empty components (repeated or trailing separators) are not components.
    if (!component.empty()) first = false;
    start = end + 1;
  }
  return ok_status();
}

bool is_lower_hex(std::string_view text, size_t length) {
  return text.size() == length && all_of(text, is_lower_hex_char);
}

Status validate_worker_style_name(std::string_view text, std::string_view label) {
  if (!text.empty() && text.size() <= 80 && all_of(text, is_name_char)) return ok_status();
  return AppError(fmt::format("{} must contain 1–80 ASCII letters, digits, dots, underscores or hyphens", label));
}

Result<std::string> validate_worker_id(std::string_view worker_id) {
  // Returns an owned copy so callers can keep the id after the view's source is gone.
  QH_TRY_STATUS(validate_worker_style_name(worker_id, "Worker ID"));
  return std::string(worker_id);
}

}  // namespace qh
