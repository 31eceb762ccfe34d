#include "mcp_server/receipts/receipts_command.h"

#include <ostream>

#include <fmt/format.h>

#include "core/text.h"
#include "mcp_server/receipts/receipts.h"

namespace qh {

Status mcp_receipts_command_run(const McpCommand::Receipts& args, CommandContext& ctx) {
  const auto path = receipts_path(ctx.data_home);
  QH_TRY_ASSIGN(receipts, receipts_read_all(path));
  QH_TRY_STATUS(receipts_verify_chain(receipts));
  ctx.out << fmt::format("Chain ok: {} receipt(s) in {}\n", receipts.size(),
                         escape_control_chars(display_path(path)));
  for (const Receipt& r : receipts_filter(std::move(receipts), args.project, args.limit)) {
    // Every text was written by some client: none reaches the terminal raw.
    ctx.out << fmt::format("{} {} {} {} {} {}\n", r.ts, escape_control_chars(r.client), escape_control_chars(r.scope),
                           escape_control_chars(r.tool), escape_control_chars(r.outcome),
                           escape_control_chars(r.detail.value_or(std::string())));
  }
  return ok_status();
}

}  // namespace qh
