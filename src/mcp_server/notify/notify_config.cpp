/*
 * Reads, writes and checks notify.json in the data home. One field table drives both parsing and
 * writing, so both sides use the same keys. A missing file loads as "no configuration", while a
 * file that does not parse is an error.
 */
#include "mcp_server/notify/notify_config.h"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "json/record_fields.h"
#include "json/strict_reader.h"
#include "json/writer.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

// notify.json is a few lines; anything this large is not one.
constexpr size_t kNotifyConfigMaxBytes = 1 << 20;

// Reader and writer share these keys: url, secretEnv and events. `events` may be absent on read
// and is then defaulted.
const JsonField<NotifyConfig> kNotifyConfigFields[] = {
    json_field<&NotifyConfig::url>("url"),
    json_field<&NotifyConfig::secret_env>("secretEnv"),
    json_field<&NotifyConfig::events>("events", JsonPresence::Defaulted),
};

Result<NotifyConfig> parse_notify_config(std::string_view text) {
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  // Unknown keys are ignored, not rejected.
  return json_read_record(value, "struct NotifyConfig", kNotifyConfigFields, JsonUnknownKeys::Ignore);
}

}  // namespace

fs::path notify_config_path(const fs::path& data_home) { return data_home / "notify.json"; }

Result<std::optional<NotifyConfig>> notify_config_load(const fs::path& data_home) {
  auto text = read_file_limited(notify_config_path(data_home), kNotifyConfigMaxBytes, FinalLink::Follow);
  if (!text.ok()) {
    // A missing file (ENOENT) is not an error and loads as an empty optional. Any other read
    // failure is returned.
    if (text.error().os_error() == ENOENT) return std::optional<NotifyConfig>();
    return std::move(text).error();
  }
  auto config = parse_notify_config(*text);
  if (!config.ok()) return std::move(config).error().context("notify.json is not valid");
  return std::optional<NotifyConfig>(std::move(config).value());
}

Status notify_config_save(const fs::path& data_home, const NotifyConfig& config) {
  JsonWriter w(JsonStyle::Pretty);
  json_write_record(w, config, kNotifyConfigFields);
  QH_TRY_ASSIGN(text, std::move(w).finish());
  // The file is written atomically, so a reader never sees a half-written configuration.
  return write_file_atomically(notify_config_path(data_home), text);
}

Status notify_url_check(std::string_view url) {
  if (url.starts_with("https://") || url.starts_with("http://")) return ok_status();
  return AppError("the webhook URL must start with http:// or https://");
}

}  // namespace qh
