#include "update/update_status.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/text.h"
#include "json/strict_reader.h"
#include "logging/logging.h"

namespace qh {

namespace {

// The record is a few hundred bytes; a file far larger is not one.
constexpr size_t kUpdateStatusMaxBytes = 64 * 1024;

}  // namespace

std::filesystem::path update_status_path(const std::filesystem::path& data_home) {
  return data_home / "update-status.json";
}

Result<UpdateStatus> update_status_from_json(std::string_view text) {
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  QH_TRY_ASSIGN(r, ObjectReader::open(value, "struct UpdateStatus"));
  UpdateStatus status;
  QH_TRY_ASSIGN(schema_version, r.required<uint32_t>("schema_version"));
  QH_TRY_ASSIGN(checked_at, r.required<std::string>("checked_at"));
  QH_TRY_ASSIGN(current, r.required<std::string>("current"));
  QH_TRY_ASSIGN(latest, r.required<std::string>("latest"));
  QH_TRY_ASSIGN(channel, r.required<std::string>("channel"));
  QH_TRY_ASSIGN(update_available, r.required<bool>("update_available"));
  QH_TRY_ASSIGN(source, r.required<std::string>("source"));
  status.schema_version = schema_version;
  status.checked_at = std::move(checked_at);
  status.current = std::move(current);
  status.latest = std::move(latest);
  status.channel = std::move(channel);
  status.update_available = update_available;
  status.source = std::move(source);
  return status;
}

std::optional<UpdateStatus> read_update_status(const std::filesystem::path& data_home) {
  const std::filesystem::path path = update_status_path(data_home);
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
