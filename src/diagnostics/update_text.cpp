/*
 * Picks one of four `doctor` update lines from the stored release-check record, with control
 * characters escaped in every text taken from that record.
 */
#include "diagnostics/update_text.h"

#include <fmt/format.h>

#include "core/text.h"
#include "diagnostics/age_text.h"

namespace qh {

std::string doctor_update_text(const std::optional<UpdateStatus>& status, std::string_view own_version,
                               const SessionTime& now) {
  if (!status) return "never checked (run `quillhart update --check`)";
  const std::string age = update_check_age(status->checked_at, now);
  // A record written by another version is reported as stale before its update flag is read.
  if (status->current != own_version) {
    return fmt::format("last check ({}) was made by quillhart {}; run `quillhart update --check` again", age,
                       escape_control_chars(status->current));
  }
  if (status->update_available) {
    return fmt::format("quillhart {} is available (checked {}); run `quillhart update`",
                       escape_control_chars(status->latest), age);
  }
  return fmt::format("up to date with the {} channel (checked {})", escape_control_chars(status->channel), age);
}

}  // namespace qh
