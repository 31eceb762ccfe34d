#pragma once

namespace qh {

// The decoded `quillhart cost-cap` command line. The arguments of `cost-cap` are not
// part of this build yet, so it carries nothing.
struct CostCapCommand {};

}  // namespace qh
