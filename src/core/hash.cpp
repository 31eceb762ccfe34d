#include "core/hash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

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
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(),
           &len) == nullptr) {
    std::abort();
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace qh
