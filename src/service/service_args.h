#pragma once

namespace qh {

// The decoded `quillhart service` command line. The arguments of `service` are not
// part of this build yet, so it carries nothing.
struct ServiceArgs {};

}  // namespace qh
