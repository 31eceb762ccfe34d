#pragma once

namespace qh {

// The decoded `quillhart memory` command line. The arguments of `memory` are not
// part of this build yet, so it carries nothing.
struct MemoryCommand {};

}  // namespace qh
