/*
 * Maps the update-mode variable's value to an UpdateMode, treating an unset or blank value as
 * Notify.
 */
#include "update/update_mode.h"

#include <fmt/format.h>

#include "core/text.h"

namespace qh {

Result<UpdateMode> parse_update_mode(const std::optional<std::string>& value) {
  if (!value) return UpdateMode::Notify;
  const std::string_view mode = trim(*value);
  // The value is trimmed but compared case-sensitively, so "Auto" is rejected.
  if (mode.empty() || mode == "notify") return UpdateMode::Notify;
  if (mode == "prompt") return UpdateMode::Prompt;
  if (mode == "auto") return UpdateMode::Auto;
  return AppError(fmt::format("QUILLHART_UPDATE_MODE must be notify, prompt or auto, not {}", mode));
}

}  // namespace qh
