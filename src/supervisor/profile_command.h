#pragma once

namespace qh {

// The decoded `quillhart profile` command line. The arguments of `profile` are not
// part of this build yet, so it carries nothing.
struct ProfileCommand {};

}  // namespace qh
