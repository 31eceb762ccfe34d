#pragma once

namespace qh {

// The decoded `quillhart cleanup` command line. The arguments of `cleanup` are not
// part of this build yet, so it carries nothing.
struct CleanupArgs {};

}  // namespace qh
