#pragma once
// `quillhart admin`: the owner's tool for the authentication store. Each
// change it attempts appends one audit row (actor "local-operator", outcome
// "ok" or "error") after the store operation has run.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "core/command_context.h"
#include "core/random.h"
#include "mcp_server/admin_args.h"

namespace qh {

struct AdminOptions {
  // Where key ids and secrets come from.
  RandomSource random = try_random_bytes;
};

Status admin_command_run(const AdminArgs& args, CommandContext& ctx, const AdminOptions& options = {});

// `--expires`: "never" (any case) for no expiry, else a whole number of at
// least 1 followed by d or h, at most 3650 days; the absolute expiry from
// `now_ms`. Errors: "bad expiry {}; use 90d, 12h or never", "expiry must be
// at most 3650 days".
Result<std::optional<int64_t>> parse_key_lifetime(std::string_view text, int64_t now_ms);

}  // namespace qh
