#pragma once

namespace qh {

// The decoded `quillhart backup` command line. The arguments of `backup` are not
// part of this build yet, so it carries nothing.
struct BackupCommand {};

}  // namespace qh
