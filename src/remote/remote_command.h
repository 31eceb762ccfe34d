#pragma once

namespace qh {

// The decoded `quillhart remote` command line. The arguments of `remote` are not
// part of this build yet, so it carries nothing.
struct RemoteCommand {};

}  // namespace qh
