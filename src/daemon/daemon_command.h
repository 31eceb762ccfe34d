#pragma once

namespace qh {

// The decoded `quillhart daemon` command line. The arguments of `daemon` are not
// part of this build yet, so it carries nothing.
struct DaemonCommand {};

}  // namespace qh
