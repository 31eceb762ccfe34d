/*
 * Finds host file-system paths in text with one lazily compiled RE2 pattern and puts a placeholder
 * in their place, both in plain strings and throughout a JSON value. The regex lives in a
 * function-local static, and a failed compile aborts the process, so callers never check it. The
 * JSON walk recurses through arrays and objects. Only strings that match are rewritten, and
 * members under the listed path keys are replaced whole without scanning.
 */
#include "mcp_server/authz/host_paths.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

namespace qh {

namespace {

// RE2's \s is ASCII only; the delimiters and stops here are every Unicode
// white-space character, spelled out.
constexpr const char* kHostPathPattern =
    R"((^|[\t\n\v\f\r \x{85}\p{Z}"'(\[=:,;])(?:~/|/(?:Users|home|private|var|tmp|opt|root|srv|mnt|Volumes|etc|usr)/))"
    R"([^\t\n\v\f\r \x{85}\p{Z}"'<>,;)]*)";

// Matched exactly and case-sensitively against member names. A non-string value under one of these
// keys is walked like any other value.
constexpr std::string_view kPathKeys[] = {"log", "path", "log_path", "workspace", "bundle_path", "evidence_path"};

}  // namespace

const re2::RE2& host_path_regex() {
  // Never deleted, so the compiled pattern is not destroyed at exit; initialization of the local
  // static happens once even when several threads call at the same time.
  static const re2::RE2* const compiled = [] {
    // Quiet stops RE2 from logging the error itself; the error is printed once here before
    // aborting.
    auto* re = new re2::RE2(kHostPathPattern, re2::RE2::Quiet);
    if (!re->ok()) {
      std::fprintf(stderr, "valid host path pattern: %s\n", re->error().c_str());
      std::abort();
    }
    return re;
  }();
  return *compiled;
}

std::string redact_host_paths(std::string_view text) {
  std::string out(text);
  // \1 puts the captured delimiter back, so "cd /tmp/x" becomes "cd <host path>" and the space
  // survives.
  re2::RE2::GlobalReplace(&out, host_path_regex(), "\\1<host path>");
  return out;
}

void redact_host_paths_in_value(nlohmann::json& value) {
  if (value.is_string()) {
    auto& s = value.get_ref<std::string&>();
    // Strings with no match are left untouched rather than rebuilt.
    if (re2::RE2::PartialMatch(s, host_path_regex())) s = redact_host_paths(s);
  } else if (value.is_array()) {
    for (auto& item : value) redact_host_paths_in_value(item);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const bool path_key = std::find(std::begin(kPathKeys), std::end(kPathKeys), it.key()) != std::end(kPathKeys);
      if (path_key && it.value().is_string()) {
        // Replaced even when the value holds no path: "path": "build" becomes "<host path>".
        it.value() = std::string(kHostPathPlaceholder);
      } else {
        redact_host_paths_in_value(it.value());
      }
    }
  }
}

}  // namespace qh
