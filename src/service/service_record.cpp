/*
 * Stores the installed service's record as pretty-printed JSON at service/mcp-serve.json in the
 * data home and reads it back. One field table, kServiceRecordFields, drives both directions, with
 * small adapters writing paths and the bind address as strings. Reading treats a missing file as
 * no record, and parse or field errors are wrapped with the file's path.
 */
#include "service/service_record.h"

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/text.h"
#include "json/path_text.h"
#include "json/record_fields.h"
#include "json/strict_reader.h"
#include "json/writer.h"

namespace qh {

namespace {

// A record is a few hundred bytes; a file far larger is not one.
constexpr size_t kServiceRecordMaxBytes = 64 * 1024;

// The words the `what` field is written and read with; one is listed.
constexpr std::string_view kServiceWhatNames[] = {"mcp-serve"};

struct ServiceRecordPathJson {
  static void write(JsonWriter& w, const std::filesystem::path& path) { w.value(path.native()); }
  // The path is taken from the JSON string as is, with no check that it exists.
  static Result<std::filesystem::path> read_field(ObjectReader& r, std::string_view key) {
    QH_TRY_ASSIGN(text, r.required<std::string>(key));
    return std::filesystem::path(std::move(text));
  }
};

struct ServiceRecordBindJson {
  static void write(JsonWriter& w, const SocketAddress& bind) { w.value(bind.to_string()); }
  static Result<SocketAddress> read_field(ObjectReader& r, std::string_view key) {
    QH_TRY_ASSIGN(text, r.required<std::string>(key));
    auto parsed = parse_socket_address(text);
    // A bad address string fails with the field's name added as context.
    if (!parsed.ok()) return std::move(parsed).error().context(fmt::format("field `{}`", key));
    return parsed;
  }
};

constexpr JsonField<ServiceRecord> kServiceRecordFields[] = {
    json_field<&ServiceRecord::schema_version>("schema_version"),
    json_field<&ServiceRecord::what, JsonWord<ServiceWhat, kServiceWhatNames>>("what"),
    json_field<&ServiceRecord::bind, ServiceRecordBindJson>("bind"),
    json_field<&ServiceRecord::at_login>("at_login"),
    json_field<&ServiceRecord::manager>("manager"),
    json_field<&ServiceRecord::unit, ServiceRecordPathJson>("unit"),
    json_field<&ServiceRecord::exe, ServiceRecordPathJson>("exe"),
    json_field<&ServiceRecord::installed_at>("installed_at"),
};

}  // namespace

std::filesystem::path service_record_path(const std::filesystem::path& data_home) {
  return data_home / "service" / "mcp-serve.json";
}

Result<std::string> service_record_to_json(const ServiceRecord& record) {
  // Each path must pass path_to_json_text before writing starts; its text is discarded, only a
  // failure matters here.
  QH_TRY_STATUS(path_to_json_text(record.unit));
  QH_TRY_STATUS(path_to_json_text(record.exe));
  JsonWriter w(JsonStyle::Pretty);
  json_write_record(w, record, kServiceRecordFields);
  QH_TRY_ASSIGN(text, std::move(w).finish());
  return text + "\n";
}

Result<ServiceRecord> service_record_from_json(std::string_view text, const std::filesystem::path& path) {
  auto parsed = [&]() -> Result<ServiceRecord> {
    QH_TRY_ASSIGN(value, json_parse_strict(text));
    // Unknown keys are ignored, so a record with extra fields still reads.
    return json_read_record(value, "struct Record", kServiceRecordFields, JsonUnknownKeys::Ignore);
  }();
  if (!parsed.ok()) {
    return std::move(parsed).error().context(fmt::format("{} is not a service record", display_path(path)));
  }
  return parsed;
}

Result<std::optional<ServiceRecord>> read_service_record(const std::filesystem::path& data_home) {
  const std::filesystem::path path = service_record_path(data_home);
  auto text = read_file_limited(path, kServiceRecordMaxBytes, FinalLink::Follow);
  if (!text.ok()) {
    const int os = text.error().os_error();
    // Only ENOENT means no record; any other OS error or a failed parse is an error, so a damaged
    // record is never mistaken for an absent one.
    if (os == ENOENT) return std::optional<ServiceRecord>();
    AppError cause = os != 0 ? AppError::from_errno(os) : std::move(text).error();
    return std::move(cause).context(fmt::format("cannot read {}", display_path(path)));
  }
  QH_TRY_ASSIGN(record, service_record_from_json(*text, path));
  return std::optional<ServiceRecord>(std::move(record));
}

Status write_service_record(const std::filesystem::path& data_home, const ServiceRecord& record) {
  QH_TRY_ASSIGN(text, service_record_to_json(record));
  // The whole text is rendered before the file is touched, so a failed render leaves the existing
  // record as it is.
  return write_file_atomically(service_record_path(data_home), text);
}

}  // namespace qh
