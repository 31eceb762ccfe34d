/*
 * Reads environment variables as optional strings, with each helper adding one rule over env_raw:
 * valid UTF-8, non-empty, or both.
 */
#include "core/env.h"

#include <cstdlib>

#include "core/text.h"

namespace qh {

std::optional<std::string> env_raw(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_utf8(const char* name) {
  auto v = env_raw(name);
  if (v && !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> env_nonempty(const char* name) {
  auto v = env_raw(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::optional<std::string> read_env_var_text(std::string_view name) {
  // The name is copied so that getenv gets the terminating null, which a string_view need not
  // carry.
  auto value = env_utf8(std::string(name).c_str());
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace qh
