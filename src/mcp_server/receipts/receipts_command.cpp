#include "mcp_server/receipts/receipts_command.h"

#include <deque>
#include <ostream>

#include <fmt/format.h>

#include "core/text.h"
#include "mcp_server/receipts/receipts.h"

namespace qh {

Status mcp_receipts_command_run(const McpCommand::Receipts& args, CommandContext& ctx) {
  const auto path = receipts_path(ctx.data_home);
  // One pass: the chain is checked receipt by receipt and only the newest
  // `limit` of the project are kept for printing.
  ReceiptChainCheck chain;
  std::deque<Receipt> newest;
  QH_TRY_STATUS(receipts_for_each(path, [&](Receipt&& r) -> Status {
    QH_TRY_STATUS(chain.add(r));
    if (args.limit == 0 || (args.project && r.project != args.project)) return ok_status();
    newest.push_back(std::move(r));
    if (newest.size() > args.limit) newest.pop_front();
    return ok_status();
  }));
  ctx.out << fmt::format("Chain ok: {} receipt(s) in {}\n", chain.count(), escape_control_chars(display_path(path)));
  for (auto it = newest.rbegin(); it != newest.rend(); ++it) {
    const Receipt& r = *it;
    // Every text was written by some client: none reaches the terminal raw.
    ctx.out << fmt::format("{} {} {} {} {} {}\n", r.ts, escape_control_chars(r.client), escape_control_chars(r.scope),
                           escape_control_chars(r.tool), escape_control_chars(r.outcome),
                           escape_control_chars(r.detail.value_or(std::string())));
  }
  return ok_status();
}

}  // namespace qh
