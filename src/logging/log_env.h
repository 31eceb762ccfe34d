#pragma once
// How the logging variables of the environment read. Each takes the raw
// value (nothing when unset or not valid UTF-8) so the rules can be checked
// without touching the process environment.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "logging/logging.h"

namespace qh {

inline constexpr uint32_t kMaxLogKeep = 20;

// QUILLHART_LOG: off/none, error, warn/warning, info, debug, trace; else warn.
LogLevel parse_log_level(std::optional<std::string_view> value);
// QUILLHART_LOG_FORMAT: json, else text.
LogFormat parse_log_format(std::optional<std::string_view> value);
// QUILLHART_LOG_FILE: 1, on, yes, true turn the file on.
bool parse_log_file_switch(std::optional<std::string_view> value);
// QUILLHART_LOG_MAX_BYTES: unsigned decimal clamped to 4096..=256 MiB; 5 MiB otherwise.
uint64_t parse_log_max_bytes(std::optional<std::string_view> value);
// QUILLHART_LOG_KEEP: unsigned decimal, 0 means 1, at most 20; 3 otherwise.
uint32_t parse_log_keep(std::optional<std::string_view> value);

// <data home>/logs/quillhart.log: the log file lives in the data home the
// command works in, whatever bytes its name holds.
std::filesystem::path log_file_path(const std::filesystem::path& data_home);

}  // namespace qh
