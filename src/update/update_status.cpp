/*
 * Keeps the last release check as a small JSON file in the data home. One field table drives both
 * reading and writing, so the member order of the written file and the members required on read
 * come from the same list. write_update_status builds the text with update_status_to_json and
 * hands it to an atomic file write, creating the data home first when it is absent.
 * read_update_status reverses that through a size-limited read and a strict parse, and turns every
 * failure into an empty result logged at debug level.
 */
#include "update/update_status.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/text.h"
#include "json/record_fields.h"
#include "json/strict_reader.h"
#include "json/writer.h"
#include "logging/logging.h"

namespace qh {

namespace {

// The record is a few hundred bytes; a file far larger is not one.
constexpr size_t kUpdateStatusMaxBytes = 64 * 1024;

// Each entry binds a JSON member name to an UpdateStatus member; the order of the array is the
// order in which members are written.
constexpr JsonField<UpdateStatus> kUpdateStatusFields[] = {
    json_field<&UpdateStatus::schema_version>("schema_version"),
    json_field<&UpdateStatus::checked_at>("checked_at"),
    json_field<&UpdateStatus::current>("current"),
    json_field<&UpdateStatus::latest>("latest"),
    json_field<&UpdateStatus::channel>("channel"),
    json_field<&UpdateStatus::update_available>("update_available"),
    json_field<&UpdateStatus::source>("source"),
};

}  // namespace

std::filesystem::path update_status_path(const std::filesystem::path& data_home) {
  return data_home / "update-status.json";
}

Result<UpdateStatus> update_status_from_json(std::string_view text) {
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  // Unknown keys are ignored, so a file carrying extra members still reads as long as the seven
  // listed ones are present and of the right type.
  return json_read_record(value, "struct UpdateStatus", kUpdateStatusFields, JsonUnknownKeys::Ignore);
}

UpdateStatus update_status_from_check(const ReleaseCheck& check, std::string checked_at) {
  UpdateStatus status;
  status.schema_version = 1;
  status.checked_at = std::move(checked_at);
  status.current = version_display(check.current);
  status.latest = version_display(check.latest);
  status.channel = check.channel;
  // Uses Version's member-wise ordering: with current 1.9.5 and latest 1.10.0, the majors tie and
  // minor 10 beats 9, so this gives true.
  status.update_available = check.latest > check.current;
  status.source = check.source;
  return status;
}

std::string update_status_to_json(const UpdateStatus& status) {
  JsonWriter w(JsonStyle::Pretty);
  json_write_record(w, status, kUpdateStatusFields);
  auto text = std::move(w).finish();
  return (text.ok() ? *text : std::string()) + "\n";
}

Status write_update_status(const std::filesystem::path& data_home, const UpdateStatus& status) {
  if (!std::filesystem::exists(data_home)) {
    if (auto made = create_private_dirs(data_home); !made.ok()) {
      const int os = made.error().os_error();
      // A nonzero OS error code is rebuilt as a plain errno error, and otherwise the original
      // error is kept; either way the data home path is added as context.
      AppError cause = os != 0 ? AppError::from_errno(os) : std::move(made).error();
      return std::move(cause).context(fmt::format("cannot create {}", display_path(data_home)));
    }
  }
  return write_file_atomically(update_status_path(data_home), update_status_to_json(status));
}

std::optional<UpdateStatus> read_update_status(const std::filesystem::path& data_home) {
  const std::filesystem::path path = update_status_path(data_home);
  // The size cap keeps an oversized or unrelated file from being read into memory whole.
  auto text = read_file_limited(path, kUpdateStatusMaxBytes);
  if (!text.ok()) {
    log_record(LogLevel::Debug, fmt::format("no update record read from {}: {}", display_path(path),
                                            text.error().to_string()));
    return std::nullopt;
  }
  auto status = update_status_from_json(*text);
  if (!status.ok()) {
    log_record(LogLevel::Debug, fmt::format("update record {} is not valid: {}", display_path(path),
                                            status.error().to_string()));
    return std::nullopt;
  }
  return std::move(status).value();
}

}  // namespace qh
