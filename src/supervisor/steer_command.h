#pragma once

namespace qh {

// The decoded `quillhart steer` command line. The arguments of `steer` are not
// part of this build yet, so it carries nothing.
struct SteerCommand {};

}  // namespace qh
