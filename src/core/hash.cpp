/*
 * Computes SHA-256, MD5 and HMAC-SHA-256 through OpenSSL's EVP calls, turns digests into lowercase
 * hex and back, and encodes and decodes base64, whole or in pieces. A digest call that the library
 * reports as failed aborts the process instead of returning an error. Sha256Stream owns one EVP
 * context and resets it on each finish, so one stream can hash several inputs in turn.
 * Base64PieceEncoder sizes its output once from the announced total and carries up to two bytes
 * between pieces. Decoding checks the length, every character and the unused low bits of the last
 * group.
 */
#include "core/hash.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "core/text.h"

namespace qh {

namespace {

// The digests used here cannot fail on valid input; a failure means the
// library itself is broken, which no caller could handle.
void digest_or_abort(const EVP_MD* md, std::string_view bytes, unsigned char* out) {
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr) != 1) std::abort();
}

}  // namespace

// OPENSSL_INIT_NO_ATEXIT stops the library from registering its own exit-time cleanup, so code
// that runs during exit can still hash.
void crypto_keep_until_exit() {
  // The library fails to set itself up only when it cannot be used at all;
  // each later use then reports its own failure, as it would without this.
  (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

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
    // The high nibble comes first: the byte 0xA7 becomes "a7".
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
  return out;
}

std::optional<Sha256> sha256_from_hex(std::string_view hex) {
  // 64 hex digits make the 32 digest bytes; upper and lower case are both accepted.
  if (hex.size() != 64) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Sha256 out{};
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(hex[2 * i]);
    const int lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For the pair "3F", hi is 3 and lo is 15, which gives the byte 0x3F.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  const Sha256 d = sha256_digest(bytes);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(std::string_view bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1) std::abort();
}

Sha256 Sha256Stream::finish() {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  Sha256 out{};
  unsigned int len = 0;
  // The context is set up again right after the final step, so the next update starts a new digest
  // instead of failing and aborting.
  if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
  return out;
}

std::string Sha256Stream::finish_hex() {
  const Sha256 d = finish();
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

namespace {

// Encodes `bytes` at `out` (room for their text and a NUL); the count written.
size_t encode_block(std::string_view bytes, char* out) {
  // Empty input returns 0 without calling the library, so nothing is written at `out`.
  if (bytes.empty()) return 0;
  return static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out),
                                             reinterpret_cast<const unsigned char*>(bytes.data()),
                                             static_cast<int>(bytes.size())));
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode_append(out, bytes);
  return out;
}

void base64_encode_append(std::string& out, std::string_view bytes) {
  const size_t at = out.size();
  // EVP_EncodeBlock writes a terminating NUL after the text.
  out.resize(at + base64_encoded_size(bytes.size()) + 1);
  out.resize(at + encode_block(bytes, out.data() + at));
}

// The whole text and its NUL are allotted here, and add writes into this buffer without growing
// it, so the pieces together must not exceed `total` bytes.
Base64PieceEncoder::Base64PieceEncoder(size_t total) : out_(base64_encoded_size(total) + 1, '\0') {}

void Base64PieceEncoder::add(std::string_view piece) {
  // Bytes left over from earlier pieces are topped up to a full group of three first. For example,
  // after a 2-byte piece, a 4-byte piece gives 1 byte to finish that group, and its other 3 bytes
  // form one whole group with nothing carried.
  if (carried_ > 0) {
    const size_t take = std::min(3 - carried_, piece.size());
    std::memcpy(carry_ + carried_, piece.data(), take);
    carried_ += take;
    piece.remove_prefix(take);
    if (carried_ < 3) return;
    written_ += encode_block(std::string_view(reinterpret_cast<const char*>(carry_), 3), out_.data() + written_);
    carried_ = 0;
  }
  // Only whole groups of three are encoded before finish, so no padding can appear inside the
  // text.
  const size_t whole = piece.size() / 3 * 3;
  written_ += encode_block(piece.substr(0, whole), out_.data() + written_);
  carried_ = piece.size() - whole;
  std::memcpy(carry_, piece.data() + whole, carried_);
}

std::string Base64PieceEncoder::finish() && {
  // The 1 or 2 carried bytes become the one padded group at the end; with nothing carried, nothing
  // is added.
  written_ += encode_block(std::string_view(reinterpret_cast<const char*>(carry_), carried_), out_.data() + written_);
  carried_ = 0;
  out_.resize(written_);
  return std::move(out_);
}

namespace {

// The value of each base64 character, or 0xFF for anything else.
constexpr std::array<uint8_t, 256> kBase64Values = [] {
  std::array<uint8_t, 256> t{};
  // Every byte starts as invalid, '=' included, so padding anywhere but the last group is reported
  // as a bad character.
  t.fill(0xFF);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}();

AppError bad_base64_char(std::string_view text, size_t at) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  // A printable character is quoted as it is; any other byte is shown in hex.
  if (is_printable_ascii(static_cast<char>(c)))
    return AppError(fmt::format("invalid base64 character '{}' at offset {}", static_cast<char>(c), at));
  return AppError(fmt::format("invalid base64 byte 0x{:02x} at offset {}", c, at));
}

// Canonical base64 text split into its groups of four: all but the last
// hold no padding.
struct Base64Groups {
  std::string_view text;
  size_t groups = 0;
  size_t padding = 0;  // in the last group

  size_t decoded_size() const { return groups * 3 - padding; }
};

Result<Base64Groups> base64_groups(std::string_view text) {
  // Text without its padding is rejected, because its length is not a multiple of four.
  if (text.size() % 4 != 0) return AppError(fmt::format("invalid base64 length {}", text.size()));
  Base64Groups g{text, text.size() / 4, 0};
  // Padding is counted only at the end: "QQ==" gives padding 2 and a decoded size of 1 * 3 - 2 =
  // 1.
  if (!text.empty() && text.back() == '=') g.padding = text[text.size() - 2] == '=' ? 2 : 1;
  return g;
}

// Decodes groups [first, last) (none of them the last group) at `dst`.
Status decode_groups(std::string_view text, size_t first, size_t last, unsigned char* dst) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data()) + first * 4;
  for (size_t g = first; g < last; ++g, in += 4, dst += 3) {
    const uint32_t a = kBase64Values[in[0]], b = kBase64Values[in[1]], c = kBase64Values[in[2]],
                   d = kBase64Values[in[3]];
    // Valid values are below 64 and invalid ones are 0xFF, so one test on bit 0x80 covers all four
    // characters; the slower scan runs only to find the offset to report.
    if ((a | b | c | d) & 0x80) {
      for (size_t k = 0; k < 4; ++k) {
        if (kBase64Values[in[k]] == 0xFF) return bad_base64_char(text, g * 4 + k);
      }
    }
    // Four 6-bit values make 24 bits, which split into three bytes, high byte first.
    const uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    dst[0] = static_cast<unsigned char>(v >> 16);
    dst[1] = static_cast<unsigned char>(v >> 8);
    dst[2] = static_cast<unsigned char>(v);
  }
  return ok_status();
}

// Decodes the last group, with its padding, at `dst` (3 - padding bytes).
Status decode_last_group(const Base64Groups& g, unsigned char* dst) {
  const size_t base = (g.groups - 1) * 4;
  const auto* in = reinterpret_cast<const unsigned char*>(g.text.data()) + base;
  uint32_t v = 0;
  // Only the characters before the padding are read; the '=' signs themselves are not looked up.
  for (size_t k = 0; k < 4 - g.padding; ++k) {
    const uint8_t x = kBase64Values[in[k]];
    if (x == 0xFF) return bad_base64_char(g.text, base + k);
    v = (v << 6) | x;
  }
  if (g.padding == 1) {
    // Three characters hold 18 bits but only 16 bits of data, so the low 2 bits must be zero and
    // each byte string has exactly one encoding.
    if (v & 0x3) return AppError(fmt::format("invalid base64 trailing bits at offset {}", base + 2));
    dst[0] = static_cast<unsigned char>(v >> 10);
    dst[1] = static_cast<unsigned char>(v >> 2);
  } else if (g.padding == 2) {
    // Two characters hold 12 bits for one byte, so the low 4 bits must be zero.
    if (v & 0xF) return AppError(fmt::format("invalid base64 trailing bits at offset {}", base + 1));
    dst[0] = static_cast<unsigned char>(v >> 4);
  } else {
    dst[0] = static_cast<unsigned char>(v >> 16);
    dst[1] = static_cast<unsigned char>(v >> 8);
    dst[2] = static_cast<unsigned char>(v);
  }
  return ok_status();
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  std::string out;
  QH_TRY_STATUS(base64_decode_into(text, out));
  return out;
}

Status base64_decode_into(std::string_view text, std::string& out) {
  // On failure, `out` may already hold the bytes decoded up to that point.
  out.clear();
  QH_TRY_ASSIGN(g, base64_groups(text));
  if (g.groups == 0) return ok_status();
  out.resize(g.decoded_size());
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  QH_TRY_STATUS(decode_groups(text, 0, g.groups - 1, dst));
  return decode_last_group(g, dst + (g.groups - 1) * 3);
}

Status base64_decode_pieces(std::string_view text, size_t piece, const std::function<void(std::string_view)>& take) {
  QH_TRY_ASSIGN(g, base64_groups(text));
  if (g.groups == 0) return ok_status();
  // A piece size of 0 is treated as 1.
  piece = std::max<size_t>(piece, 1);
  // A piece, the up to two bytes of a group that passed its end, and one
  // more group.
  std::string buffer(piece + 5, '\0');
  auto* buf = reinterpret_cast<unsigned char*>(buffer.data());
  size_t held = 0;
  auto hand_over = [&](size_t n) {
    take(std::string_view(buffer.data(), n));
    // The bytes that were not handed over move to the front for the next round.
    std::memmove(buf, buf + n, held - n);
    held -= n;
  };
  // The loop covers every group but the last, which is the only one that may carry padding.
  for (size_t next = 0; next + 1 < g.groups;) {
    // This limits the groups so the buffer cannot overflow. With piece 10 and held 0, (10 + 2) / 3
    // = 4 groups give 12 bytes; 10 are handed over and 2 remain. The next round takes (10 - 2 + 2)
    // / 3 = 3 groups, reaching 11 bytes.
    const size_t count = std::min((piece - held + 2) / 3, g.groups - 1 - next);
    QH_TRY_STATUS(decode_groups(text, next, next + count, buf + held));
    next += count;
    held += count * 3;
    while (held >= piece) hand_over(piece);
  }
  QH_TRY_STATUS(decode_last_group(g, buf + held));
  held += 3 - g.padding;
  while (held > 0) hand_over(std::min(held, piece));
  return ok_status();
}

}  // namespace qh
