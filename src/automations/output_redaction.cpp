#include "automations/output_redaction.h"

#include <array>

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

void replace_all(std::string& text, std::string_view needle, std::string_view with) {
  size_t pos = 0;
  while ((pos = text.find(needle, pos)) != std::string::npos) {
    text.replace(pos, needle.size(), with);
    pos += with.size();
  }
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
  for (const auto& [name, value] : process_environment()) {
    if (value.size() < kEnvSecretMinBytes || !is_valid_utf8(name) || !is_valid_utf8(value)) continue;
    if (!env_name_looks_secret(name)) continue;
    replace_all(text, value, "[REDACTED]");
  }
  return redact_secrets(text).text;
}

}  // namespace qh
