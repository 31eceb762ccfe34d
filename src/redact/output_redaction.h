#pragma once
// Redaction of what a child process printed before it is stored or shown:
// the values of the environment's secret variables, then the program's
// secret patterns.

#include <string>
#include <string_view>

namespace qh {

// Values shorter than this are never replaced, so short values cannot blank
// out ordinary text.
inline constexpr size_t kEnvSecretMinBytes = 6;

// The bytes as UTF-8 (invalid sequences replaced by U+FFFD); every
// occurrence of the value of an environment variable whose upper-cased name
// contains TOKEN, SECRET, PASSWORD, API_KEY or CREDENTIAL replaced by
// "[REDACTED]", longer values first; a text that ends with the first 6 or
// more bytes of such a value (cut off inside it) has that end replaced too;
// then redact_secrets. Entries that are not UTF-8 are skipped. Never fails.
std::string redact_output_env_secrets(std::string_view bytes);

// Whether a variable of that name holds a secret by the rule above.
bool env_name_looks_secret(std::string_view name);

}  // namespace qh
