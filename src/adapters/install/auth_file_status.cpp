/*
 * Reports whether an agent's auth.json looks signed in, judging only from the names of its
 * top-level keys.
 */
#include "adapters/install/auth_file_status.h"

#include <fmt/format.h>

#include "adapters/shared/agent_json.h"
#include "adapters/shared/store_files.h"
#include "core/text.h"
#include "logging/logging.h"

namespace qh {

SignInStatus read_provider_auth_file_status(const std::filesystem::path& path, bool env_keys_may_stand_in) {
  auto read = read_own_file(path);
  // Read failures and bad UTF-8 are logged, then handled below exactly like a missing file.
  if (!read.ok()) {
    log_record(LogLevel::Debug, fmt::format("could not read {}: {}", display_path(path), read.error().to_string()));
  } else if (read.value() && !is_valid_utf8(*read.value())) {
    log_record(LogLevel::Debug, fmt::format("could not read {}: not valid UTF-8", display_path(path)));
  }
  if (!read.ok() || !read.value() || !is_valid_utf8(*read.value())) {
    if (env_keys_may_stand_in) return {std::nullopt, "no auth.json (environment keys may still work)"};
    return {false, "no auth.json"};
  }
  auto j = parse_agent_json(*read.value());
  // Text that does not parse, or parses to something other than an object, gives an unknown
  // status.
  if (!j || !j->is_object()) return {std::nullopt, "auth.json unreadable"};
  // The object's keys come out in byte order; the values are never looked at.
  std::string detail;
  bool first = true;
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (!first) detail += ", ";
    detail += it.key();
    first = false;
  }
  // {"b":1,"a":2} gives (true, "a, b"); {} gives (false, "").
  return {!j->empty(), detail};
}

}  // namespace qh
