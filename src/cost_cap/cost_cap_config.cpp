#include "cost_cap/cost_cap_config.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>

#include "core/data_home.h"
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

std::filesystem::path cost_cap_config_path() { return quillhart_home_dir_expanded() / "cost_cap.json"; }

CapConfig cost_cap_config_load(const std::filesystem::path& path) {
  auto caps = read_caps(path);
  if (!caps.ok()) {
    // No file means no caps; anything else is a file that was not used.
    if (caps.error().os_error() != ENOENT) {
      log_record(LogLevel::Debug,
                 fmt::format("cost caps in {} not used: {}", display_path(path), caps.error().to_string()));
    }
    return CapConfig{};
  }
  return *caps;
}

}  // namespace qh
