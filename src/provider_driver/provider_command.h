#pragma once

namespace qh {

// The decoded `quillhart provider` command line. The arguments of `provider` are not
// part of this build yet, so it carries nothing.
struct ProviderCommand {};

}  // namespace qh
