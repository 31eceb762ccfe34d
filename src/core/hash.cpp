#include "core/hash.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdlib>

namespace qh {

namespace {

// The digests used here cannot fail on valid input; a failure means the
// library itself is broken, which no caller could handle.
void digest_or_abort(const EVP_MD* md, std::string_view bytes, unsigned char* out) {
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr) != 1) std::abort();
}

}  // namespace

Sha256 sha256_digest(std::string_view bytes) {
  Sha256 out{};
  digest_or_abort(EVP_sha256(), bytes, out.data());
  return out;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  const Sha256 d = sha256_digest(bytes);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string md5_hex(std::string_view bytes) {
  unsigned char out[16];
  digest_or_abort(EVP_md5(), bytes, out);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

Sha256 hmac_sha256(std::string_view key, std::string_view message) {
  Sha256 out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len) == nullptr) {
    std::abort();
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode_append(out, bytes);
  return out;
}

void base64_encode_append(std::string& out, std::string_view bytes) {
  const size_t at = out.size();
  // EVP_EncodeBlock writes a terminating NUL after the text.
  out.resize(at + base64_encoded_size(bytes.size()) + 1);
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(at + static_cast<size_t>(n));
}

namespace {

// The value of each base64 character, or 0xFF for anything else.
constexpr std::array<uint8_t, 256> kBase64Values = [] {
  std::array<uint8_t, 256> t{};
  t.fill(0xFF);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}();

AppError bad_base64_char(std::string_view text, size_t at) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  if (c >= 0x20 && c < 0x7f)
    return AppError(fmt::format("invalid base64 character '{}' at offset {}", static_cast<char>(c), at));
  return AppError(fmt::format("invalid base64 byte 0x{:02x} at offset {}", c, at));
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return AppError(fmt::format("invalid base64 length {}", text.size()));
  if (text.empty()) return std::string();
  const size_t groups = text.size() / 4;
  size_t padding = 0;
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out(groups * 3 - padding, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // Every group but the last holds no padding.
  for (size_t g = 0; g + 1 < groups; ++g, in += 4, dst += 3) {
    const uint32_t a = kBase64Values[in[0]], b = kBase64Values[in[1]], c = kBase64Values[in[2]],
                   d = kBase64Values[in[3]];
    if ((a | b | c | d) & 0x80) {
      for (size_t k = 0; k < 4; ++k) {
        if (kBase64Values[in[k]] == 0xFF) return bad_base64_char(text, g * 4 + k);
      }
    }
    const uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    dst[0] = static_cast<unsigned char>(v >> 16);
    dst[1] = static_cast<unsigned char>(v >> 8);
    dst[2] = static_cast<unsigned char>(v);
  }
  const size_t base = (groups - 1) * 4;
  const size_t data_chars = 4 - padding;
  uint32_t v = 0;
  for (size_t k = 0; k < data_chars; ++k) {
    const uint8_t x = kBase64Values[in[k]];
    if (x == 0xFF) return bad_base64_char(text, base + k);
    v = (v << 6) | x;
  }
  if (padding == 1) {
    if (v & 0x3) return AppError(fmt::format("invalid base64 trailing bits at offset {}", base + 2));
    dst[0] = static_cast<unsigned char>(v >> 10);
    dst[1] = static_cast<unsigned char>(v >> 2);
  } else if (padding == 2) {
    if (v & 0xF) return AppError(fmt::format("invalid base64 trailing bits at offset {}", base + 1));
    dst[0] = static_cast<unsigned char>(v >> 4);
  } else {
    dst[0] = static_cast<unsigned char>(v >> 16);
    dst[1] = static_cast<unsigned char>(v >> 8);
    dst[2] = static_cast<unsigned char>(v);
  }
  return out;
}

}  // namespace qh
