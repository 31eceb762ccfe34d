/*
 * Builds the one error that commands and workers absent from this build return:
 * command_unavailable wraps the command as `quillhart {command}` and passes that to
 * worker_unavailable as the role.
 */
#include "cli/unavailable.h"

#include <fmt/format.h>

namespace qh {

AppError worker_unavailable(std::string_view role) {
  return AppError(fmt::format("{} is not available in this build yet", role));
}

AppError command_unavailable(std::string_view command) {
  return worker_unavailable(fmt::format("`quillhart {}`", command));
}

}  // namespace qh
