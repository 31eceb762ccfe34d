#pragma once

namespace qh {

// The decoded `quillhart maint` command line. The arguments of `maint` are not
// part of this build yet, so it carries nothing.
struct MaintCommand {};

}  // namespace qh
