#include "redact/output_redaction.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/text.h"
#include "process_group/child_command.h"
#include "redact/redact.h"

namespace qh {

namespace {

constexpr std::array<std::string_view, 5> kSecretNameParts = {"TOKEN", "SECRET", "PASSWORD", "API_KEY",
                                                              "CREDENTIAL"};

// The upper-case form of a UTF-8 name as far as it can produce the ASCII
// letters the rule looks for: ASCII letters, and the few other characters
// whose upper case is ASCII (long s, dotless i, the st ligatures).
std::string upper_for_match(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const Utf8Char ch = utf8_char_at(name, i);
    const size_t len = ch.size;
    switch (ch.code_point) {
      case 0x017F: out += 'S'; break;
      case 0x0131: out += 'I'; break;
      case 0xFB05:
      case 0xFB06: out += "ST"; break;
      default:
        if (ch.code_point < 0x80) {
          const char c = static_cast<char>(ch.code_point);
          out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        } else {
          out.append(name.substr(i, len));
        }
    }
    i += len;
  }
  return out;
}

constexpr std::string_view kRedacted = "[REDACTED]";

// The values to hide, longest first: a shorter value that lies inside a
// longer one must not break the longer one apart before it is replaced.
std::vector<std::string> secret_values() {
  std::vector<std::string> values;
  for (auto& [name, value] : process_environment()) {
    if (value.size() < kEnvSecretMinBytes || !is_valid_utf8(name) || !is_valid_utf8(value)) continue;
    if (!env_name_looks_secret(name)) continue;
    values.push_back(std::move(value));
  }
  std::stable_sort(values.begin(), values.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

// A text cut off in the middle of a secret (output stopped at its cap, a
// snapshot taken mid-write) ends with the secret's beginning: that part goes
// too once it is long enough to be no accident.
void replace_trailing_fragment(std::string& text, const std::vector<std::string>& values) {
  size_t longest = 0;
  for (const auto& value : values) {
    const size_t most = std::min(value.size() - 1, text.size());
    for (size_t k = most; k >= kEnvSecretMinBytes && k > longest; --k) {
      if (text[text.size() - k] == value[0] &&
          std::string_view(text).substr(text.size() - k) == std::string_view(value).substr(0, k)) {
        longest = k;
        break;
      }
    }
  }
  if (longest == 0) return;
  text.resize(text.size() - longest);
  text += kRedacted;
}

}  // namespace

bool env_name_looks_secret(std::string_view name) {
  const std::string upper = upper_for_match(name);
  for (std::string_view part : kSecretNameParts) {
    if (upper.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string redact_output_env_secrets(std::string_view bytes) {
  std::string text = utf8_lossy(bytes);
  const std::vector<std::string> values = secret_values();
  for (const auto& value : values) text = replace_all(text, value, kRedacted);
  replace_trailing_fragment(text, values);
  return redact_secrets(text).text;
}

}  // namespace qh
