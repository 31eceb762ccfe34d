/*
 * Turns raw environment values into logging settings. Word switches are trimmed and lower-cased
 * before comparison, and counts are trimmed and parsed as unsigned decimals. An unset, unknown or
 * unparseable value falls back to each setting's default.
 */
#include "logging/log_env.h"

#include <string>

#include "core/text.h"

namespace qh {

namespace {

std::optional<std::string> normalized_word(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  return ascii_lower(trim(*value));
}

// The value is trimmed first, so " 10 " reads as 10. A value that does not parse gives nothing,
// which each caller maps to its default.
std::optional<uint64_t> parse_count(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  return parse_u64_decimal(trim(*value));
}

}  // namespace

LogLevel parse_log_level(std::optional<std::string_view> value) {
  const auto w = normalized_word(value);
  // Unset and unrecognized words both give Warn, the same as the final fallback.
  if (!w) return LogLevel::Warn;
  if (*w == "off" || *w == "none") return LogLevel::Off;
  if (*w == "error") return LogLevel::Error;
  if (*w == "warn" || *w == "warning") return LogLevel::Warn;
  if (*w == "info") return LogLevel::Info;
  if (*w == "debug") return LogLevel::Debug;
  if (*w == "trace") return LogLevel::Trace;
  return LogLevel::Warn;
}

LogFormat parse_log_format(std::optional<std::string_view> value) {
  const auto w = normalized_word(value);
  return (w && *w == "json") ? LogFormat::Json : LogFormat::Text;
}

bool parse_log_file_switch(std::optional<std::string_view> value) {
  const auto w = normalized_word(value);
  return w && (*w == "1" || *w == "on" || *w == "yes" || *w == "true");
}

// Small values, zero included, are raised to the floor: "100" gives 4096. Large ones are capped:
// "999999999999" gives 268435456.
uint64_t parse_log_max_bytes(std::optional<std::string_view> value) {
  constexpr uint64_t kDefaultLogMaxBytes = 5242880;
  constexpr uint64_t kMinLogMaxBytes = 4096;
  constexpr uint64_t kMaxLogMaxBytes = 268435456;
  const auto n = parse_count(value);
  if (!n) return kDefaultLogMaxBytes;
  if (*n < kMinLogMaxBytes) return kMinLogMaxBytes;
  if (*n > kMaxLogMaxBytes) return kMaxLogMaxBytes;
  return *n;
}

// "0" gives 1 and "50" gives kMaxLogKeep (20).
uint32_t parse_log_keep(std::optional<std::string_view> value) {
  constexpr uint32_t kDefaultLogKeep = 3;
  const auto n = parse_count(value);
  if (!n) return kDefaultLogKeep;
  if (*n == 0) return 1;
  if (*n > kMaxLogKeep) return kMaxLogKeep;
  return static_cast<uint32_t>(*n);
}

std::filesystem::path log_file_path(const std::filesystem::path& data_home) {
  return data_home / "logs" / "quillhart.log";
}

}  // namespace qh
