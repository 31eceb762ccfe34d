#pragma once
// The diagnostic form of a daemon protocol error, as messages for developers
// show it.

#include <string>

#include "base/daemon_error.h"

namespace qh {

// The variant's name, with its value in parentheses where it has one:
// `VersionMismatch(3)`, `UnknownSession("abc")`.
std::string daemon_error_debug(const DaemonError& error);

}  // namespace qh
