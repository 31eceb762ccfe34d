/*
 * Checks that a whole string has the session-id shape, using one regex built on first use and
 * never destroyed.
 */
#include "hermes_sessions/session_id.h"

#include <re2/re2.h>

#include "base/never_destroyed.h"

namespace qh {

namespace {

const RE2& hermes_session_id_regex() {
  static const NeverDestroyed<RE2> pattern(R"(\p{Nd}{8}_\p{Nd}{6}_[0-9a-z]+)");
  return *pattern;
}

}  // namespace

bool is_hermes_session_id(std::string_view id) { return RE2::FullMatch(id, hermes_session_id_regex()); }

}  // namespace qh
