/*
 * Reads and writes handoff records as JSON, and holds small helpers for a job's evidence directory
 * and run state. A record's ten fields follow kKeys order both ways. The writer emits them as a
 * pretty object. The reader accepts either an object keyed by kKeys or a ten-element array,
 * collects pointers to the values in that order, and passes them to record_from_values for
 * conversion. maintenance_handoffs_load lists `<dir>/handoffs`, parses each `.json` file and sorts
 * the records by time. The remaining functions make the private attempt directory, write evidence
 * files durably, turn an evidence path into one relative to the data home, and read or update
 * claim and check fields of JobRunState.
 */
#include "maintenance/job/bundle.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <map>

#include "core/files.h"
#include "core/text.h"
#include "json/strict_reader.h"
#include "json/writer.h"
#include "logging/logging.h"
#include "maintenance/job_store/job_model.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

// Record files are small; a larger one is not a record.
constexpr size_t kMaxRecordBytes = 16 << 20;

// Field order shared by the array form and by the object lookup in handoff_record_from_json.
// record_from_values reads its input by these positions, so reordering this list changes which
// JSON value lands in which field.
constexpr std::string_view kKeys[] = {"attempt",           "from",           "to",         "reason",
                                      "category",          "package_sha256", "redactions", "summary_redactions",
                                      "summary_truncated", "at_ms"};

// Converts a JSON object of name to count into a sorted map. Anything other than an object fails,
// as does any value json_get cannot read as uint64_t, which rejects the whole record.
Result<std::map<std::string, uint64_t>> read_counts(const nlohmann::json& v) {
  if (!v.is_object()) return json_invalid_type(v, "a map");
  std::map<std::string, uint64_t> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    QH_TRY_ASSIGN(n, json_get<uint64_t>(*it));
    out[it.key()] = n;
  }
  return out;
}

// The ten values in key order, taken from the object or the array.
Result<HandoffRecord> record_from_values(const std::vector<const nlohmann::json*>& values) {
  // Every field is read before any is assigned, so a failure on any of the ten returns an error
  // and never a half-filled record; the caller must pass exactly ten pointers.
  HandoffRecord r;
  QH_TRY_ASSIGN(attempt, json_get<uint32_t>(*values[0]));
  QH_TRY_ASSIGN(from, json_get<std::string>(*values[1]));
  QH_TRY_ASSIGN(to, json_get<std::string>(*values[2]));
  QH_TRY_ASSIGN(reason, json_get<std::string>(*values[3]));
  QH_TRY_ASSIGN(category, json_get<std::string>(*values[4]));
  QH_TRY_ASSIGN(digest, json_get<std::string>(*values[5]));
  QH_TRY_ASSIGN(redactions, read_counts(*values[6]));
  QH_TRY_ASSIGN(summary_redactions, read_counts(*values[7]));
  QH_TRY_ASSIGN(truncated, json_get<bool>(*values[8]));
  QH_TRY_ASSIGN(at_ms, json_get<int64_t>(*values[9]));
  r.attempt = attempt;
  r.from = std::move(from);
  r.to = std::move(to);
  r.reason = std::move(reason);
  r.category = std::move(category);
  r.package_sha256 = std::move(digest);
  r.redactions = std::move(redactions);
  r.summary_redactions = std::move(summary_redactions);
  r.summary_truncated = truncated;
  r.at_ms = at_ms;
  return r;
}

// The extension: the text after the last dot, for names whose last dot is
// not their first character.
std::string_view extension_of(std::string_view name) {
  // Example: "a.b.json" gives "json"; ".json" has its only dot first and gives empty, so the
  // loader skips it; "notes" gives empty.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace

Result<std::string> handoff_record_to_json(const HandoffRecord& r) {
  JsonWriter w(JsonStyle::Pretty);
  w.begin_object();
  w.member("attempt", r.attempt).member("from", r.from).member("to", r.to).member("reason", r.reason);
  w.member("category", r.category).member("package_sha256", r.package_sha256);
  // Writes the two count maps as nested objects with the same code, and the pointer comparison
  // picks the key. Entries come out in the map's sorted key order.
  for (const auto* counts : {&r.redactions, &r.summary_redactions}) {
    w.key(counts == &r.redactions ? "redactions" : "summary_redactions").begin_object();
    for (const auto& [name, n] : *counts) w.member(name, n);
    w.end_object();
  }
  w.member("summary_truncated", r.summary_truncated).member("at_ms", r.at_ms);
  w.end_object();
  QH_TRY_ASSIGN(text, std::move(w).finish());
  // Appends the final line feed so the record file ends with a newline.
  return text + "\n";
}

Result<HandoffRecord> handoff_record_from_json(std::string_view text) {
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  std::vector<const nlohmann::json*> values;
  if (value.is_array()) {
    // An array must hold exactly ten values; for example, nine elements fails with "invalid length
    // 9".
    if (value.size() != std::size(kKeys)) {
      return AppError(fmt::format("invalid length {}, expected struct HandoffRecord with 10 elements", value.size()));
    }
    for (const auto& item : value) values.push_back(&item);
    return record_from_values(values);
  }
  QH_TRY_ASSIGN(reader, ObjectReader::open(value, "struct HandoffRecord"));
  // Each key is fetched with required_value, so a missing one fails the parse; the pointers are
  // pushed in kKeys order for record_from_values.
  for (std::string_view key : kKeys) {
    QH_TRY_ASSIGN(member, reader.required_value(key));
    values.push_back(member);
  }
  return record_from_values(values);
}

Result<std::vector<HandoffRecord>> maintenance_handoffs_load(const fs::path& dir) {
  const fs::path handoffs = dir / "handoffs";
  std::error_code ec;
  // The error_code overloads report listing failures through ec instead of throwing.
  fs::directory_iterator it(handoffs, ec);
  if (ec) {
    // A missing handoffs directory is expected when no handoff happened, so it is not logged.
    // Other listing errors are logged at debug level. Either way the result is an empty list.
    if (ec != std::errc::no_such_file_or_directory) {
      log_record(LogLevel::Debug,
                 fmt::format("no handoff records read from {}: {}", display_path(handoffs), ec.message()));
    }
    return std::vector<HandoffRecord>();
  }
  std::vector<HandoffRecord> records;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return AppError::from_errno(ec.value(), fmt::format("read {}", display_path(handoffs)));
    const fs::path path = it->path();
    if (extension_of(path.filename().native()) != "json") continue;
    // Each file is read whole, up to kMaxRecordBytes (16 MiB), following a final symlink. A read
    // or parse failure in any one file fails the whole load.
    auto text = read_file_limited(path, kMaxRecordBytes, FinalLink::Follow);
    if (!text.ok()) return std::move(text).error();
    auto record = handoff_record_from_json(*text);
    if (!record.ok()) return std::move(record).error().context(fmt::format("read {}", display_path(path)));
    records.push_back(std::move(*record));
  }
  // A failed increment(ec) leaves the iterator at end, which exits the loop, so the error is
  // reported here rather than taken for the end of the listing.
  if (ec) return AppError::from_errno(ec.value(), fmt::format("read {}", display_path(handoffs)));
  // stable_sort keeps records with equal at_ms in the order the directory listing returned them.
  std::stable_sort(records.begin(), records.end(),
                   [](const HandoffRecord& a, const HandoffRecord& b) { return a.at_ms < b.at_ms; });
  return records;
}

Status path_full_fsync(const fs::path& path, std::string_view bytes) {
  return write_new_private_file(path, bytes, {.durable = true}).context(fmt::format("create {}", display_path(path)));
}

nlohmann::json failure_category_to_json(std::optional<FailureCategory> category) {
  if (!category) return nullptr;
  return std::string(failure_category_text(*category));
}

Result<fs::path> evidence_attempt_dir(const fs::path& root, uint32_t attempt) {
  if (attempt == 0) return AppError("evidence needs an execution attempt");
  // create_private_dirs also makes missing parents; its error is re-raised with the OS error
  // number under a "create" message.
  if (Status made = create_private_dirs(root); !made.ok()) {
    return AppError::from_errno(made.error().os_error(), fmt::format("create {}", display_path(root)));
  }
  std::error_code ec;
  // Replacing the permissions with owner_all (0700) applies even when root already existed with a
  // wider mode.
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return AppError::from_errno(ec.value(), fmt::format("make {} private", display_path(root)));
  // Example: attempt 3 gives `<root>/attempt-3`; that directory is left for the caller to create.
  return root / fmt::format("attempt-{}", attempt);
}

Result<std::string> evidence_ref_relative(const fs::path& data_home, const fs::path& path) {
  auto home = data_home.begin();
  auto it = path.begin();
  // Walks both paths component by component, and each data-home component must equal the one at
  // the same position in path. Example: data home "/h/q/" and path "/h/q/evidence/attempt-2" yield
  // "evidence/attempt-2"; "/h/qx/e" fails because "qx" differs from "q" as a whole component.
  for (; home != data_home.end(); ++home, ++it) {
    if (home->empty() && std::next(home) == data_home.end()) break;  // a trailing "/"
    if (it == path.end() || *it != *home) return AppError("evidence must live under $QUILLHART_HOME");
  }
  fs::path rest;
  // Rebuilds the remainder; when path equals the data home this is empty.
  for (; it != path.end(); ++it) rest /= *it;
  if (!is_valid_utf8(rest.native())) return AppError("evidence path is not UTF-8");
  return rest.native();
}

Result<MaintenanceClaimKey> job_claim_key(const JobRunState& run) {
  if (!run.claim_key) return AppError("the job has no claim key");
  return *run.claim_key;
}

// The conditional picks which vector receives the id; an id already listed is appended again.
void record_check_outcome(JobRunState& run, std::string_view id, bool failed) {
  (failed ? run.checks_failed : run.checks_passed).emplace_back(id);
}

}  // namespace qh
