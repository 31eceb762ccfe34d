#pragma once
// The process-wide logging configuration and how it is built and used.
// Separate from the slot that holds it, so it can be built and exercised
// more than once.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "logging/log_file_sink.h"
#include "logging/logging.h"

namespace qh {

struct LogSettings {
  LogLevel threshold = LogLevel::Warn;
  LogFormat format = LogFormat::Text;
  std::unique_ptr<LogFileSink> file;
};

// Reads the environment (and `cli_format`, which wins over
// QUILLHART_LOG_FORMAT); the log file, when on, goes in `data_home`. A log
// file that cannot be opened is reported as one "quillhart: log file
// disabled: ..." line on `diag` and left out.
LogSettings log_settings_from_env(std::optional<LogFormat> cli_format, const std::filesystem::path& data_home,
                                  std::FILE* diag);

// Writes one record to `err` and the log file when the threshold admits it.
// A log file that fails is reported once on `err` and written no more.
void log_write(LogSettings& settings, std::FILE* err, LogLevel level, std::string_view message);

}  // namespace qh
