#include "redact/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/never_destroyed.h"
#include "core/text.h"

namespace qh {

namespace {

enum class Replace {
  Whole,           // the whole match becomes "[REDACTED]"
  Group1Marker,    // group 1, then "[REDACTED]"
  Group1QuoteKept, // group 1, then a marker in the quotes group 2 began with
  Group1At,        // group 1, then "[REDACTED]@"
};

struct Rule {
  const char* name;
  std::unique_ptr<RE2> re;
  Replace replace;
  // When not empty, the pattern cannot match a text holding none of these
  // (case-sensitive) literals, and the pass is skipped. A leading \b keeps
  // the engine from scanning for the literal itself, and most texts hold no
  // vendor prefix at all. Replacements only insert bracketed markers, so a
  // pass can never create a literal that was not there before.
  std::vector<std::string_view> literals;
  // When set, group 1 of each match is the value the rule is about and a
  // match counts only when the value passes; a match that does not is left
  // as it is and the search goes on one character after its start.
  bool (*accept)(std::string_view value) = nullptr;
};

// A value after "Bearer" or "Basic" reads as a credential, not a word of
// prose, when it holds a digit, one of "._~+=", or an upper-case letter
// after its first character. Hyphens and slashes alone do not count:
// "end-to-end" and "read/write" are prose.
bool looks_like_credential(std::string_view value) {
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if ((c >= '0' && c <= '9') || c == '.' || c == '_' || c == '~' || c == '+' || c == '=') return true;
    if (i > 0 && c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

std::unique_ptr<RE2> compile(const std::string& pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  // Room for the lazily built automata of the larger Unicode classes, so a
  // long text stays on the fast path.
  opts.set_max_mem(int64_t{64} << 20);
  auto re = std::make_unique<RE2>(pattern, opts);
  if (!re->ok()) {
    std::fprintf(stderr, "quillhart: redaction pattern does not compile: %s: %s\n", pattern.c_str(),
                 re->error().c_str());
    std::abort();
  }
  return re;
}

struct Rules {
  std::vector<Rule> passes;
  std::unique_ptr<RE2> env_line;
};

Rules build_rules() {
  // RE2's \s, \d and \w are ASCII-only; these spell the Unicode classes.
  // White space is the Unicode White_Space property: \t to \r, U+0085 and the
  // separator categories.
  const std::string kSpace = R"([\t-\r\x{85}\p{Z}])";
  const std::string kSpaceBody = R"(\t-\r\x{85}\p{Z})";
  const std::string kDigit = R"(\p{Nd})";
  const std::string kWordBody = R"(\p{L}\p{Nl}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D})";
  // Key words that name a secret in assignments and flags.
  const std::string kSecretWords =
      "api[_-]?key|access[_-]?token|auth[_-]?token|refresh[_-]?token|id[_-]?token|token|secret|client[_-]?secret|"
      "password|passwd|private[_-]?key|credential|session[_-]?key";

  Rules r;
  auto add = [&](const char* name, const std::string& pattern, Replace rep,
                 std::vector<std::string_view> literals = {}, bool (*accept)(std::string_view) = nullptr) {
    r.passes.push_back(Rule{name, compile(pattern), rep, std::move(literals), accept});
  };
  const char* api = "api_key_prefix";

  // Vendor tokens, by their published prefixes.
  add(api, R"(\bsk-[A-Za-z0-9_-]{16,}\b)", Replace::Whole, {"sk-"});
  add(api, R"((?i)\bsk-[a-z0-9]{2,12}-[a-z0-9-]{16,}\b)", Replace::Whole);
  add(api, R"(\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{20,}\b)", Replace::Whole, {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"});
  add(api, R"(\bgithub_pat_[A-Za-z0-9_]{20,}\b)", Replace::Whole, {"github_pat_"});
  add(api, R"(\bglpat-[A-Za-z0-9_-]{20,}\b)", Replace::Whole, {"glpat-"});
  add(api, R"(\bhf_[A-Za-z0-9]{20,}\b)", Replace::Whole, {"hf_"});
  add(api, R"(\bdop_v1_[0-9a-fA-F]{32,}\b)", Replace::Whole, {"dop_v1_"});
  add(api, R"(\bya29\.[A-Za-z0-9_-]{20,}\b)", Replace::Whole, {"ya29."});
  add(api, R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)", Replace::Whole, {"AKIA", "ASIA"});
  add(api, R"(\bxox[baprs]-[A-Za-z0-9-]{10,}\b)", Replace::Whole, {"xox"});
  add(api, R"(\bAIza[A-Za-z0-9_-]{30,}\b)", Replace::Whole, {"AIza"});
  add(api, R"(\bnpm_[A-Za-z0-9]{20,}\b)", Replace::Whole, {"npm_"});
  add(api, R"(\b(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{16,}\b)", Replace::Whole, {"_live_", "_test_"});
  add(api, R"(\bsq0(?:atp|csp)-[A-Za-z0-9_-]{20,}\b)", Replace::Whole, {"sq0"});
  add("jwt", R"(\beyJ[A-Za-z0-9_-]{7,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\b)", Replace::Whole, {"eyJ"});
  add("auth_header", R"((?i)\b(?:Bearer|Basic))" + kSpace + R"(+([A-Za-z0-9._~+/-]{8,}=*))", Replace::Whole, {},
      looks_like_credential);
  add("private_key", R"((?s)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----.*?-----END [A-Z0-9 ]*PRIVATE KEY-----)",
      Replace::Whole, {"PRIVATE KEY-----"});
  add("quillhart_key", R"(\bqhk_(?:op|tn|mc)_[0-9a-f]{12}_[0-9a-f]{64}\b)", Replace::Whole, {"qhk_"});
  add(api, R"(\bxai-[A-Za-z0-9]{20,}\b)", Replace::Whole, {"xai-"});
  add("dsn",
      R"((?i)\bhttps?://[0-9a-f]{32}(?::[0-9a-f]{32})?@[a-z0-9.-]+(?::)" + kDigit + "+)?/" + kDigit + R"(+\b)",
      Replace::Whole);
  add(api, R"(\b[0-9]{8,10}:AA[A-Za-z0-9_-]{33}\b)", Replace::Whole, {":AA"});
  add(api, R"(\bSG\.[A-Za-z0-9_-]{16,32}\.[A-Za-z0-9_-]{16,64}\b)", Replace::Whole, {"SG."});
  add(api, R"(\b1//0[A-Za-z0-9_-]{30,})", Replace::Whole, {"1//0"});
  add(api, R"(\bpdl_(?:live|sdbx)_[A-Za-z0-9_]{20,}\b)", Replace::Whole, {"pdl_"});

  // Assignments and flags whose name says secret.
  const std::string value = R"(("[^"\r\n]*"|'[^'\r\n]*'|[^)" + kSpaceBody + R"(,;}&#]{4,}))";
  add("secret_assignment",
      R"((?i)((?:["']?(?:[a-z0-9]+[_-])*(?:)" + kSecretWords + R"()(?:[_-][a-z0-9]+)*["']?))" + kSpace + "*[:=]" +
          kSpace + "*)" + value,
      Replace::Group1QuoteKept);
  add("secret_flag",
      R"((?i)(--(?:[a-z0-9]+[_-])*(?:)" + kSecretWords + R"()(?:[_-][a-z0-9]+)*(?:=|)" + kSpace + "+))" + value,
      Replace::Group1QuoteKept);

  // Header lines, then headers inside a line.
  const std::string auth_names = "(?:authorization|proxy-authorization|x-api-key|x-auth-token)";
  const std::string cookie_names = "(?:cookie|set-cookie)";
  add("auth_header", "(?im)^(" + kSpace + "*" + auth_names + kSpace + "*:" + kSpace + "*).+$",
      Replace::Group1Marker);
  add("cookie", "(?im)^(" + kSpace + "*" + cookie_names + kSpace + "*:" + kSpace + "*).+$", Replace::Group1Marker);
  add("auth_header",
      R"((?i)(\b)" + auth_names + kSpace + "*:" + kSpace + "*)(?:(?:Bearer|Basic|Token|ApiKey)" + kSpace +
          R"(+)?[^)" + kSpaceBody + R"('"\\]+)",
      Replace::Group1Marker);
  add("cookie", R"((?i)(\b)" + cookie_names + kSpace + "*:" + kSpace + R"(*)[^'"\r\n]+)", Replace::Group1Marker);

  add("url_credentials", R"((?i)\b([a-z][a-z0-9+.-]*://)[^)" + kSpaceBody + R"(/:@]+:[^)" + kSpaceBody + R"(/@]+@)",
      Replace::Group1At);
  add("query_token",
      R"((?i)([?&](?:api[_-]?key|access[_-]?token|auth[_-]?token|token|secret|password)=)[^&#)" + kSpaceBody + "]+",
      Replace::Group1Marker);
  add("registry_token", R"((?i)(//[)" + kWordBody + R"(.-]+/:_authToken=)[^)" + kSpaceBody + "]+",
      Replace::Group1Marker);

  r.env_line = compile("(?:export" + kSpace + R"(+)?[A-Z][A-Z0-9_]{2,}=.{8,})");
  return r;
}

// Never destroyed: a thread may still be redacting while the program ends.
const Rules& rules() {
  static const NeverDestroyed<Rules> compiled(build_rules());
  return *compiled;
}

// Replaces every non-overlapping match; gives the number replaced.
uint64_t apply(const Rule& rule, std::string& text) {
  if (!rule.literals.empty()) {
    bool present = false;
    for (std::string_view lit : rule.literals) {
      if (text.find(lit) != std::string::npos) {
        present = true;
        break;
      }
    }
    if (!present) return 0;
  }
  const int ngroups = rule.replace == Replace::Group1QuoteKept ? 3 : rule.replace == Replace::Whole && !rule.accept ? 1 : 2;
  re2::StringPiece groups[3];
  const re2::StringPiece whole(text);
  std::string out;
  uint64_t count = 0;
  size_t pos = 0;
  size_t copied = 0;
  while (pos <= text.size() && rule.re->Match(whole, pos, text.size(), RE2::UNANCHORED, groups, ngroups)) {
    const size_t start = static_cast<size_t>(groups[0].data() - text.data());
    const size_t end = start + groups[0].size();
    if (rule.accept && !rule.accept(std::string_view(groups[1].data(), groups[1].size()))) {
      if (start >= text.size()) break;
      pos = start + utf8_char_at(text, start).size;
      continue;
    }
    if (count == 0) out.reserve(text.size());
    out.append(text, copied, start - copied);
    switch (rule.replace) {
      case Replace::Whole:
        out += "[REDACTED]";
        break;
      case Replace::Group1Marker:
        out.append(groups[1].data(), groups[1].size());
        out += "[REDACTED]";
        break;
      case Replace::Group1At:
        out.append(groups[1].data(), groups[1].size());
        out += "[REDACTED]@";
        break;
      case Replace::Group1QuoteKept: {
        out.append(groups[1].data(), groups[1].size());
        const char first = groups[2].empty() ? '\0' : groups[2][0];
        out += first == '\'' ? "'[REDACTED]'" : first == '"' ? "\"[REDACTED]\"" : "[REDACTED]";
        break;
      }
    }
    ++count;
    copied = end;
    if (end == start) {
      if (end >= text.size()) break;
      const size_t step = utf8_char_at(text, end).size;
      out.append(text, end, step);
      copied = end + step;
    }
    pos = copied;
  }
  if (count == 0) return 0;
  out.append(text, copied, std::string::npos);
  text.swap(out);
  return count;
}

// The line pass: every line that, trimmed, reads as an upper-case variable
// assignment with a value of at least 8 characters is replaced whole. The
// text is always rebuilt: CR LF becomes LF and a final LF is dropped.
uint64_t redact_env_lines(const RE2& re, std::string& text) {
  std::string out;
  out.reserve(text.size());
  uint64_t count = 0;
  bool first = true;
  for (std::string_view line : text_lines(text)) {
    if (!first) out += '\n';
    first = false;
    bool hit = false;
    if (line.find('=') != std::string_view::npos) {
      const std::string_view trimmed = trim(line);
      hit = RE2::FullMatch(re2::StringPiece(trimmed.data(), trimmed.size()), re);
    }
    if (hit) {
      out += "[REDACTED ENV LINE]";
      ++count;
    } else {
      out.append(line);
    }
  }
  text.swap(out);
  return count;
}

}  // namespace

RedactionResult redact_secrets(std::string_view input) {
  const Rules& r = rules();
  RedactionResult result;
  result.text.assign(input);
  for (const Rule& rule : r.passes) {
    if (const uint64_t n = apply(rule, result.text); n > 0) result.counts[rule.name] += n;
  }
  if (const uint64_t n = redact_env_lines(*r.env_line, result.text); n > 0) result.counts["env_line"] += n;
  return result;
}

std::string redact_secrets_to_string(std::string_view text) { return redact_secrets(text).text; }

}  // namespace qh
