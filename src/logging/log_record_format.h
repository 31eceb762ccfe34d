#pragma once
// The layout of one log record: a text line or a compact JSON object, each
// ending in a newline.

#include <cstdint>
#include <string>
#include <string_view>

#include "logging/logging.h"

namespace qh {

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for completeness).
std::string_view log_level_word(LogLevel level);
// True when a threshold lets a record of `level` through.
bool log_level_admits(LogLevel threshold, LogLevel level);
// "2026-01-02T03:04:05.678Z WARN message\n", or
// {"timestamp":...,"level":"warn","message":...}\n. In both the message is
// shown as escape_control_chars shows it: no control character (line breaks
// included) and no invalid UTF-8 reaches the record.
std::string format_log_record(LogFormat format, LogLevel level, int64_t time_ms,
                              std::string_view message);

}  // namespace qh
