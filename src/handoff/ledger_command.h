#pragma once

namespace qh {

// The decoded `quillhart ledger` command line. The arguments of `ledger` are not
// part of this build yet, so it carries nothing.
struct LedgerCommand {};

}  // namespace qh
