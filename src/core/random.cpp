/*
 * Random bytes come from OpenSSL's RAND_bytes, either as a Result error or through an abort.
 * uuid_v4_from_bytes turns 16 such bytes into a version-4 UUID by forcing its version and variant
 * bits before hex formatting. uuid_parse accepts four spellings and reduces each one to 32 hex
 * digits. It then lower-cases them and puts hyphens back in groups of 8, 4, 4, 4 and 12.
 */
#include "core/random.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "core/hash.h"
#include "core/text.h"

namespace qh {

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string format_uuid(std::string_view raw16) {
  const std::string h = hex_lower(raw16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

// The 32 hex digits of a hyphenated form, or nothing when the hyphens or
// digits are out of place.
std::optional<std::string> hyphenated_digits(std::string_view s) {
  if (s.size() != 36) return std::nullopt;
  std::string digits;
  for (size_t i = 0; i < s.size(); ++i) {
    // In "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" the hyphens sit at offsets 8, 13, 18 and 23, and
    // every other offset must be a hex digit.
    const bool hyphen_here = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_here) {
      if (s[i] != '-') return std::nullopt;
    } else {
      if (!is_hex(s[i])) return std::nullopt;
      digits.push_back(s[i]);
    }
  }
  return digits;
}

}  // namespace

Result<std::string> try_random_bytes(size_t n) {
  std::string out(n, '\0');
  // A request for zero bytes skips RAND_bytes and returns an empty string.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    char buf[256];
    // OpenSSL's queued error text becomes the error message, and the "random source unavailable"
    // context wraps it.
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return AppError(buf).context("random source unavailable");
  }
  return out;
}

std::string random_bytes(size_t n) {
  auto bytes = try_random_bytes(n);
  if (!bytes.ok()) {
    // Nothing sensible can go on without randomness: names would collide.
    std::fputs(fmt::format("could not retrieve random bytes for uuid: {}\n", bytes.error().root_cause()).c_str(),
               stderr);
    std::abort();
  }
  return std::move(bytes).value();
}

std::string uuid_v4() { return uuid_v4_from_bytes(random_bytes(16)); }

std::string uuid_v4_from_bytes(std::string raw) {
  // The high nibble of byte 6 becomes 4 and the top two bits of byte 8 become 10. For example,
  // 0xFF becomes 0x4F and 0xBF.
  raw[6] = static_cast<char>((static_cast<unsigned char>(raw[6]) & 0x0F) | 0x40);
  raw[8] = static_cast<char>((static_cast<unsigned char>(raw[8]) & 0x3F) | 0x80);
  return format_uuid(raw);
}

Result<std::string> uuid_parse(std::string_view text) {
  std::string_view s = text;
  std::optional<std::string> digits;
  // The simple form is taken whole once every character is hex; its case is fixed below.
  if (s.size() == 32) {
    bool all_hex = true;
    for (char c : s) all_hex = all_hex && is_hex(c);
    if (all_hex) digits = std::string(s);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    digits = hyphenated_digits(s.substr(1, 36));
  } else if (s.size() == 45 && ascii_lower(s.substr(0, 9)) == "urn:uuid:") {
    digits = hyphenated_digits(s.substr(9));
  } else {
    // Any other length, including a brace-less 38, ends up here and fails unless it is exactly 36
    // characters.
    digits = hyphenated_digits(s);
  }
  if (!digits) return AppError(fmt::format("invalid UUID: {}", utf8_lossy(text)));
  const std::string d = ascii_lower(*digits);
  return d.substr(0, 8) + "-" + d.substr(8, 4) + "-" + d.substr(12, 4) + "-" + d.substr(16, 4) +
         "-" + d.substr(20, 12);
}

}  // namespace qh
