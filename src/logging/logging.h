#pragma once
// Process-wide diagnostic logging, set up once per command line.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace qh {

enum class LogFormat : uint8_t { Text, Json };
enum class LogLevel : uint8_t { Off, Error, Warn, Info, Debug, Trace };

// Reads QUILLHART_LOG*, opens the optional log file in `data_home` (the data
// home the command works in) and stores the settings; the first call wins.
// Never fails: a log file that cannot be opened is reported once on stderr
// and left out.
void logging_setup(std::optional<LogFormat> cli_format, const std::filesystem::path& data_home);

// Writes one record when `level` passes the threshold.
void log_record(LogLevel level, std::string_view message);

// Whether a record at `level` would go anywhere: the threshold admits it, or
// an observer is installed. A caller checks this before building a message
// that costs something; QH_LOG in logging/log_macros.h does it for a
// formatted one.
bool log_enabled(LogLevel level);

// Sees every record, whatever the threshold and whether or not logging was
// set up: the seam through which tests check the trace a failure leaves.
using LogObserver = std::function<void(LogLevel level, std::string_view message)>;
// Installs `observer` (nothing: none) and returns the one it replaces. The
// observer must outlive its installation.
const LogObserver* log_swap_observer(const LogObserver* observer);

}  // namespace qh
