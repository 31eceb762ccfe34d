#include "logging/log_record_format.h"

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
  const std::string text = utf8_lossy(message);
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
  std::string line = timestamp;
  line += ' ';
  line += log_level_word(level);
  line += ' ';
  // One record, one line: a reader splitting on newlines must not see a
  // forged record inside a message.
  for (char c : text) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
  line += '\n';
  return line;
}

}  // namespace qh
