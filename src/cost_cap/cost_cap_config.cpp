#include "cost_cap/cost_cap_config.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>

#include "core/files.h"
#include "core/text.h"
#include "json/strict_reader.h"
#include "logging/logging.h"

namespace qh {

namespace {

// The file holds two numbers; anything far larger is not a configuration.
constexpr size_t kMaxConfigBytes = 1 << 20;

Result<CapConfig> read_caps(const std::filesystem::path& path) {
  QH_TRY_ASSIGN(text, read_file_limited(path, kMaxConfigBytes, FinalLink::Follow));
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  QH_TRY_ASSIGN(reader, ObjectReader::open(value));
  QH_TRY_ASSIGN(session, reader.required<double>("session_cap_usd"));
  QH_TRY_ASSIGN(day, reader.required<double>("day_cap_usd"));
  return CapConfig{session, day};
}

}  // namespace

std::filesystem::path cost_cap_config_path(const std::filesystem::path& data_home) {
  return data_home / "cost_cap.json";
}

CapConfigLoad cost_cap_config_load(const std::filesystem::path& path) {
  auto caps = read_caps(path);
  if (caps.ok()) return CapConfigLoad{*caps, std::nullopt};
  // Only a file that is not there at all goes without a word; a link to
  // nowhere is there.
  std::error_code ec;
  if (caps.error().os_error() == ENOENT && !std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
    return CapConfigLoad{};
  }
  return CapConfigLoad{CapConfig{}, std::move(caps)
                                        .error()
                                        .context(fmt::format("ignoring {}, using the default caps", display_path(path)))
                                        .to_string()};
}

}  // namespace qh
