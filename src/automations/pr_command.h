#pragma once

namespace qh {

// The decoded `quillhart pr` command line. The arguments of `pr` are not
// part of this build yet, so it carries nothing.
struct PrCommand {};

}  // namespace qh
