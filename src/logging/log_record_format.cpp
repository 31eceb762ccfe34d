#include "logging/log_record_format.h"

#include <fmt/format.h>

#include "core/clock.h"
#include "core/text.h"
#include "json/writer.h"

namespace qh {

std::string_view log_level_word(LogLevel level) {
  switch (level) {
    case LogLevel::Off: return "OFF";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  return "OFF";
}

bool log_level_admits(LogLevel threshold, LogLevel level) {
  return threshold != LogLevel::Off && level != LogLevel::Off &&
         static_cast<uint8_t>(level) <= static_cast<uint8_t>(threshold);
}

std::string format_log_record(LogFormat format, LogLevel level, int64_t time_ms,
                              std::string_view message) {
  const std::string timestamp = rfc3339_utc_from_ms(time_ms, SubSecond::MillisWhenNonZero);
  // The message carries words from elsewhere (a child's standard error, a
  // file's name or contents): the one control-character rule shows every
  // control character, line breaks included, as "\u{hex}" in both formats, so
  // that a record stays one line, a reader splitting on newlines never sees a
  // forged record, and nothing in it moves a terminal's cursor or colours.
  // The timestamp and the level word are the program's own ASCII.
  const std::string text = escape_control_chars(message);
  if (format == LogFormat::Json) {
    JsonWriter w;
    w.begin_object()
        .member("timestamp", timestamp)
        .member("level", ascii_lower(log_level_word(level)))
        .member("message", text)
        .end_object();
    // Nothing here can fail: three texts, already valid UTF-8.
    return std::move(w).finish().value() + "\n";
  }
  return fmt::format("{} {} {}\n", timestamp, log_level_word(level), text);
}

}  // namespace qh
