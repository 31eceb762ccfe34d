#pragma once

namespace qh {

// The decoded `quillhart do` command line. The arguments of `do` are not
// part of this build yet, so it carries nothing.
struct DoArgs {};

}  // namespace qh
