/*
 * Builds the logging settings from the QUILLHART_LOG* variables and writes each admitted record. A
 * record is formatted once, written to the given stream, then appended to the optional log file. A
 * log file that cannot be opened, or that fails a write, is reported as one error line on the
 * stream.
 */
#include "logging/log_settings.h"

#include <fmt/format.h>

#include "core/clock.h"
#include "core/env.h"
#include "core/text.h"
#include "logging/log_env.h"
#include "logging/log_record_format.h"

namespace qh {

namespace {

// Lends the text of an optional string to the parse_* functions. Each call passes a temporary from
// env_utf8, which lives until the end of that full expression, so the view stays valid while it is
// parsed.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// Flushed at once so the notice is not held in the stream's buffer behind later output.
void report_file_disabled(std::FILE* diag, const AppError& e) {
  const std::string line = error_line("quillhart", fmt::format("log file disabled: {}", e.to_string())) + "\n";
  std::fwrite(line.data(), 1, line.size(), diag);
  std::fflush(diag);
}

}  // namespace

LogSettings log_settings_from_env(std::optional<LogFormat> cli_format, const std::filesystem::path& data_home,
                                  std::FILE* diag) {
  LogSettings s;
  s.threshold = parse_log_level(view(env_utf8("QUILLHART_LOG")));
  s.format = cli_format ? *cli_format : parse_log_format(view(env_utf8("QUILLHART_LOG_FORMAT")));
  if (parse_log_file_switch(view(env_utf8("QUILLHART_LOG_FILE")))) {
    const uint64_t max_bytes = parse_log_max_bytes(view(env_utf8("QUILLHART_LOG_MAX_BYTES")));
    const uint32_t keep = parse_log_keep(view(env_utf8("QUILLHART_LOG_KEEP")));
    auto sink = LogFileSink::open(log_file_path(data_home), max_bytes, keep);
    if (sink.ok()) {
      s.file = std::move(sink).value();
    } else {
      report_file_disabled(diag, sink.error());
    }
  }
  return s;
}

void log_write(LogSettings& settings, std::FILE* err, LogLevel level, std::string_view message) {
  if (!log_level_admits(settings.threshold, level)) return;
  // The same bytes go to the stream and to the file, so both show the same timestamp and escaping.
  const std::string record = format_log_record(settings.format, level, clock_now_ms(), message);
  std::fwrite(record.data(), 1, record.size(), err);
  std::fflush(err);
  if (settings.file) {
    // The stream is always written first, so a record still reaches the terminal when the file
    // write fails.
    Status written = settings.file->write(record);
    if (!written.ok()) report_file_disabled(err, written.error());
  }
}

}  // namespace qh
