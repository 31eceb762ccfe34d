#pragma once
// The one answer of a command or worker whose subsystem this build does not
// contain: an error, so nothing pretends to have run.

#include <string_view>

#include "base/app_error.h"

namespace qh {

// "`quillhart {command}` is not available in this build yet"
AppError command_unavailable(std::string_view command);
// "{role} is not available in this build yet", for the hidden workers.
AppError worker_unavailable(std::string_view role);

}  // namespace qh
