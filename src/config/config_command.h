#pragma once

namespace qh {

// The decoded `quillhart config` command line. The arguments of `config` are not
// part of this build yet, so it carries nothing.
struct ConfigCommand {};

}  // namespace qh
