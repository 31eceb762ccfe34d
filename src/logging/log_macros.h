#pragma once
// Records whose message is formatted only when it will be written or
// observed: at a disabled level the arguments are not even evaluated, so a
// debug line costs one check on a busy path. Include this from .cpp files
// only; it brings in fmt.
//
//   QH_LOG_DEBUG("could not remove {}: {}", display_path(p), ec.message());

#include <fmt/format.h>

#include "logging/logging.h"

#define QH_LOG(level, ...)                                                          \
  do {                                                                              \
    const ::qh::LogLevel qh_log_level_ = (level);                                   \
    if (::qh::log_enabled(qh_log_level_)) {                                         \
      ::qh::log_record(qh_log_level_, ::fmt::format(__VA_ARGS__));                  \
    }                                                                               \
  } while (false)

#define QH_LOG_ERROR(...) QH_LOG(::qh::LogLevel::Error, __VA_ARGS__)
#define QH_LOG_WARN(...) QH_LOG(::qh::LogLevel::Warn, __VA_ARGS__)
#define QH_LOG_INFO(...) QH_LOG(::qh::LogLevel::Info, __VA_ARGS__)
#define QH_LOG_DEBUG(...) QH_LOG(::qh::LogLevel::Debug, __VA_ARGS__)
#define QH_LOG_TRACE(...) QH_LOG(::qh::LogLevel::Trace, __VA_ARGS__)
