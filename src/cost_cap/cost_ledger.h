#pragma once
// The per-workspace ledger of estimated session costs, `.quillhart/cost.jsonl`:
// one record per line holding a session's running total at that moment.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qh {

struct CostRecord {
  std::string date;        // UTC day, "%Y-%m-%d"
  std::string session_id;  // the agent's native session id
  double cost_usd = 0;     // the session's estimate so far (a running total)
  uint64_t ts = 0;         // whole Unix seconds when written

  bool operator==(const CostRecord&) const = default;
};

std::filesystem::path cost_ledger_path(const std::filesystem::path& workspace);

// The UTC calendar day of a time in whole Unix seconds, "%Y-%m-%d"
// ("unknown" when it is no representable date).
std::string utc_date_string(int64_t unix_secs);
std::string today_utc_date_string();

// One compact line without its line end; keys date, session_id, cost_usd, ts.
// A cost that is not a finite number is refused.
Result<std::string> cost_record_to_json(const CostRecord& record);
// One line (line `line_number` of its ledger) as a record: all four keys
// required, other keys ignored. A line in the written form is read quickly
// (cost_record_from_written_line); any other goes to the strict reader, so
// the records and the messages are always the strict reader's.
Result<CostRecord> cost_record_from_json(std::string_view line, size_t line_number = 1);
// The same through the strict reader alone.
Result<CostRecord> cost_record_from_json_strict(std::string_view line, size_t line_number = 1);

// Appends today's record of the session's cost and returns the workspace's
// total for today afterwards. The ledger is replaced whole (temporary file
// and rename) under the lock on `cost.lock` beside it, so runs recording at
// the same time all keep their records; it is never written through a
// symbolic link, and left untouched when it cannot be read (as in
// cost_ledger_day_total) or when the cost is not a finite number: such a
// value would make every later reading of the ledger fail.
Result<double> cost_record_spend(const std::filesystem::path& workspace, std::string_view session_id,
                                 double cost_usd);

// The sum over sessions of each one's last cost recorded on that date; 0
// when there is no ledger. A ledger that cannot be read is an error, never
// 0: "read cost ledger {}" when it cannot be opened or read (a symbolic link
// or anything but a regular file included), "corrupt cost ledger at {}" when
// a line that is not blank is no record.
Result<double> cost_ledger_day_total(const std::filesystem::path& workspace, std::string_view date);

}  // namespace qh
