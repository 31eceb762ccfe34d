#include "cost_cap/cost_ledger.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <map>
#include <utility>

#include "core/clock.h"
#include "core/files.h"
#include "core/line_reader.h"
#include "core/text.h"
#include "cost_cap/cost_record_fast.h"
#include "json/strict_reader.h"
#include "json/writer.h"
#include "logging/logging.h"
#include "store/lock_file.h"

namespace fs = std::filesystem;

namespace qh {

namespace {

bool blank(std::string_view line) { return trim(line).empty(); }

uint64_t now_secs() {
  const int64_t ms = clock_now_ms();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms / 1000);
}

// Each session counts once, at its last record of the day.
class DayTotal {
 public:
  explicit DayTotal(std::string_view date) : date_(date) {}
  void add(const CostRecord& r) {
    if (r.date == date_) latest_[r.session_id] = r.cost_usd;
  }
  double sum() const {
    double total = 0;
    for (const auto& [id, cost] : latest_) total += cost;
    return total;
  }

 private:
  std::string date_;
  std::map<std::string, double> latest_;
};

Result<CostRecord> record_from_value(const nlohmann::json& value) {
  QH_TRY_ASSIGN(reader, ObjectReader::open(value, "struct CostRecord"));
  CostRecord r;
  QH_TRY_ASSIGN(date, reader.required<std::string>("date"));
  QH_TRY_ASSIGN(session_id, reader.required<std::string>("session_id"));
  QH_TRY_ASSIGN(cost, reader.required<double>("cost_usd"));
  QH_TRY_ASSIGN(ts, reader.required<uint64_t>("ts"));
  r.date = std::move(date);
  r.session_id = std::move(session_id);
  r.cost_usd = cost;
  r.ts = ts;
  return r;
}

// A record is well under a hundred bytes; a longer line than this is not one.
constexpr size_t kMaxLedgerLine = 1 << 20;

using LedgerVisit = std::function<Status(const LineReader::Line& line, const CostRecord* record)>;

// Walks the ledger line by line: `visit` gets each line as stored and the
// record it holds (none for a blank line). A missing ledger has no lines.
// A ledger that cannot be opened or read, a symbolic link or anything but a
// regular file among them, fails with "read cost ledger {}"; the first line
// that is not a record fails with "corrupt cost ledger at {}". Either way the
// spend it holds is unknown, which is never the same as none.
Status read_ledger(const fs::path& path, const LedgerVisit& visit) {
  const auto read_error = [&](AppError e) {
    return std::move(e).context(fmt::format("read cost ledger {}", path.string()));
  };
  const auto corrupt = [&](AppError e) {
    return std::move(e).context(fmt::format("corrupt cost ledger at {}", path.string()));
  };
  auto reader = LineReader::open(path, kMaxLedgerLine, FinalLink::Refuse);
  if (!reader.ok()) {
    if (reader.error().os_error() == ENOENT) return ok_status();
    return read_error(std::move(reader).error());
  }
  for (size_t line_number = 1;; ++line_number) {
    auto next = reader->next();
    if (!next.ok()) return read_error(std::move(next).error());
    if (!next->has_value()) return ok_status();
    const LineReader::Line& l = **next;
    if (l.oversized) return corrupt(AppError(fmt::format("line {} is too long for a record", line_number)));
    if (blank(l.text)) {
      QH_TRY_STATUS(visit(l, nullptr));
      continue;
    }
    auto parsed = cost_record_from_json(l.text, line_number);
    if (!parsed.ok()) return corrupt(std::move(parsed).error());
    QH_TRY_STATUS(visit(l, &*parsed));
  }
}

}  // namespace

fs::path cost_ledger_path(const fs::path& workspace) { return workspace / ".quillhart" / "cost.jsonl"; }

std::string utc_date_string(int64_t unix_secs) {
  const std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return "unknown";
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm) == 0) return "unknown";
  return buf;
}

std::string today_utc_date_string() { return utc_date_string(static_cast<int64_t>(now_secs())); }

Result<std::string> cost_record_to_json(const CostRecord& record) {
  if (!std::isfinite(record.cost_usd)) return AppError("cost estimate is not a finite number");
  JsonWriter w;
  w.begin_object();
  w.member("date", record.date);
  w.member("session_id", record.session_id);
  w.member("cost_usd", record.cost_usd);
  w.member("ts", record.ts);
  w.end_object();
  return std::move(w).finish();
}

Result<CostRecord> cost_record_from_json_strict(std::string_view line, size_t line_number) {
  JsonParseOptions options;
  options.first_line = line_number;
  QH_TRY_ASSIGN(value, json_parse_strict(line, options));
  auto parsed = record_from_value(value);
  if (!parsed.ok()) return std::move(parsed).error().context(fmt::format("line {}", line_number));
  return parsed;
}

Result<CostRecord> cost_record_from_json(std::string_view line, size_t line_number) {
  if (auto record = cost_record_from_written_line(line)) return std::move(*record);
  return cost_record_from_json_strict(line, line_number);
}

Result<double> cost_record_spend(const fs::path& workspace, std::string_view session_id, double cost_usd) {
  const fs::path path = cost_ledger_path(workspace);
  CostRecord record;
  record.ts = now_secs();
  record.date = utc_date_string(static_cast<int64_t>(record.ts));
  record.session_id = std::string(session_id);
  record.cost_usd = cost_usd;
  auto line = cost_record_to_json(record);
  if (!line.ok()) return std::move(line).error().context("serialize cost record");

  const auto write_error = [&](AppError e) { return std::move(e).context(fmt::format("write {}", path.string())); };
  // The ledger is replaced whole and never written through a symbolic link
  // (at the ledger or at its directory).
  auto replacement = AtomicFile::open(path, {.durable = true, .refuse_links = true});
  if (!replacement.ok()) return write_error(std::move(replacement).error());
  AtomicFile& out = *replacement;
  // Another run replacing the ledger between this one's read and its rename
  // would lose one of the two records.
  const fs::path dir = path.parent_path();
  auto lock = wait_lock_file(dir / "cost.lock", LockFileMessages{"Cost ledger lock must be a regular file",
                                                                 fmt::format("could not lock {}", path.string())});
  if (!lock.ok()) return write_error(std::move(lock).error());

  // The existing ledger is checked and copied line by line into the
  // replacement, so its size never decides how much memory this takes.
  DayTotal total(record.date);
  bool ends_with_newline = true;
  QH_TRY_STATUS(read_ledger(path, [&](const LineReader::Line& l, const CostRecord* r) -> Status {
    if (r != nullptr) total.add(*r);
    if (auto s = out.write(l.raw); !s.ok()) return write_error(std::move(s).error());
    ends_with_newline = !l.raw.empty() && l.raw.back() == '\n';
    return ok_status();
  }));
  std::string tail = ends_with_newline ? std::string() : std::string("\n");
  tail += *line;
  tail += '\n';
  if (auto s = out.write(tail); !s.ok()) return write_error(std::move(s).error());
  if (auto s = out.commit(); !s.ok()) return write_error(std::move(s).error());
  total.add(record);
  return total.sum();
}

Result<double> cost_ledger_day_total(const fs::path& workspace, std::string_view date) {
  DayTotal total(date);
  QH_TRY_STATUS(read_ledger(cost_ledger_path(workspace), [&](const LineReader::Line&, const CostRecord* r) {
    if (r != nullptr) total.add(*r);
    return ok_status();
  }));
  return total.sum();
}

}  // namespace qh
