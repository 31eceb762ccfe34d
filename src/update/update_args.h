#pragma once

namespace qh {

// The decoded `quillhart update` command line. The arguments of `update` are not
// part of this build yet, so it carries nothing.
struct UpdateArgs {};

}  // namespace qh
