#pragma once

namespace qh {

// The decoded `quillhart automation` command line. The arguments of `automation` are not
// part of this build yet, so it carries nothing.
struct AutomationCommand {};

}  // namespace qh
