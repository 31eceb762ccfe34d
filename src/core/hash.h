#pragma once

#include <array>
#include <optional>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qh {

using Sha256 = std::array<uint8_t, 32>;

// Keeps the crypto library's state for the whole life of the process. By
// default the library frees it from an exit handler, while threads of the
// program may still be at work (a background task or a connection ending
// just then): a digest or random bytes asked for after that read freed
// memory. Called once at the program's start, before any other use of the
// library: its first use decides whether the handler is registered.
void crypto_keep_until_exit();

Sha256 sha256_digest(std::string_view bytes);
// Lower-case hexadecimal of any bytes.
std::string hex_lower(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
// A digest written as exactly 64 hexadecimal digits (either case); nothing
// for any other text.
std::optional<Sha256> sha256_from_hex(std::string_view hex);

// SHA-256 of bytes fed in pieces, for inputs too large to hold at once.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed; the stream then starts over empty.
  Sha256 finish();
  std::string finish_hex();

 private:
  void* ctx_;  // EVP_MD_CTX, kept out of this header
};
// MD5 as lower-case hexadecimal (only for names other programs derive with it).
std::string md5_hex(std::string_view bytes);
// HMAC-SHA-256 of a message under a key, raw 32 bytes.
Sha256 hmac_sha256(std::string_view key, std::string_view message);
// Standard base64 (RFC 4648 alphabet with "+" and "/"), padded with "=".
std::string base64_encode(std::string_view bytes);
// The length of the base64 text of `n` bytes.
constexpr size_t base64_encoded_size(size_t n) { return 4 * ((n + 2) / 3); }
// Appends the base64 text of the bytes to `out`.
void base64_encode_append(std::string& out, std::string_view bytes);

// The same text as base64_encode of several pieces joined, without joining
// them first. `total` is the number of bytes the pieces add up to.
class Base64PieceEncoder {
 public:
  explicit Base64PieceEncoder(size_t total);
  void add(std::string_view piece);
  // The text; the pieces must have added up to `total`.
  std::string finish() &&;

 private:
  std::string out_;
  size_t written_ = 0;
  unsigned char carry_[3] = {};
  size_t carried_ = 0;
};

// Decodes canonical standard base64 only: a length that is a multiple of 4,
// padding exactly where the encoder puts it, no white space, and no bits set
// after the last encoded byte ("YR==" is refused; "YQ==" is "a"). Errors name
// the offending character and its offset, or the length.
Result<std::string> base64_decode(std::string_view text);
// The same, into `out` (its earlier contents replaced, its storage reused;
// after an error it holds no meaning).
Status base64_decode_into(std::string_view text, std::string& out);
// The same, handing the bytes to `take` in pieces of `piece` bytes (the last
// one shorter) as they are decoded, without ever holding them all. Pieces
// handed over before an error are the bytes before the offending text.
Status base64_decode_pieces(std::string_view text, size_t piece,
                            const std::function<void(std::string_view)>& take);

}  // namespace qh
