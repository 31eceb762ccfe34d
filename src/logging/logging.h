#pragma once
// Process-wide diagnostic logging, set up once per command line.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qh {

enum class LogFormat : uint8_t { Text, Json };
enum class LogLevel : uint8_t { Off, Error, Warn, Info, Debug, Trace };

// Reads QUILLHART_LOG* and the data home, opens the optional log file and
// stores the settings; the first call wins. Never fails: a log file that
// cannot be opened is reported once on stderr and left out.
void logging_setup(std::optional<LogFormat> cli_format);

// Writes one record when `level` passes the threshold.
void log_record(LogLevel level, std::string_view message);

}  // namespace qh
