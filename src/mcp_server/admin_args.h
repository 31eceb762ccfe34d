#pragma once

namespace qh {

// The decoded `quillhart admin` command line. The arguments of `admin` are not
// part of this build yet, so it carries nothing.
struct AdminArgs {};

}  // namespace qh
