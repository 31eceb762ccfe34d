#include "core/hash.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

namespace qh {
namespace {

TEST(Hash, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const Sha256 d = sha256_digest("abc");
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[31], 0xad);
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // RFC 4231, test case 2.
  const Sha256 mac = hmac_sha256("Jefe", "what do ya want for nothing?");
  EXPECT_EQ(hex_lower(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size())),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// Pieces of any size, across the 64-byte block boundary, give the digest of
// the whole; finishing starts the stream over.
TEST(Hash, StreamMatchesTheWholeInPieces) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 7));
  for (size_t piece : {1u, 63u, 64u, 65u, 999u}) {
    Sha256Stream s;
    for (size_t at = 0; at < data.size(); at += piece) s.update(std::string_view(data).substr(at, piece));
    EXPECT_EQ(s.finish_hex(), sha256_hex(data)) << piece;
    EXPECT_EQ(s.finish_hex(), sha256_hex("")) << piece;
  }
}

TEST(Hash, Base64Padding) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out) << in;
  EXPECT_EQ(base64_encode(std::string("\x00\xff", 2)), "AP8=");
}

TEST(Hash, HexOfAllByteValues) {
  EXPECT_EQ(hex_lower(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
}

}  // namespace
}  // namespace qh

namespace qh {
namespace {

TEST(Base64Decode, CanonicalTextOnly) {
  struct HashCase {
    const char* text;
    std::optional<std::string> bytes;
  };
  const HashCase cases[] = {
      {"", std::string()},
      {"YQ==", std::string("a")},
      {"YWI=", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"AP8=", std::string("\x00\xFF", 2)},
      {"YR==", std::nullopt},    // bits after the last character
      {"YWJ=", std::nullopt},    // likewise, one padding character
      {"YQ=", std::nullopt},     // missing padding
      {"YQ", std::nullopt},
      {"YQ===", std::nullopt},   // extra padding
      {"Y===", std::nullopt},
      {"YQ==YQ==", std::nullopt},  // padding inside
      {"YW Jj", std::nullopt},   // white space
      {"YWJj\n", std::nullopt},
      {"YW-j", std::nullopt},    // the URL alphabet
      {"YW_j", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    if (c.bytes) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(*r, *c.bytes) << c.text;
    } else {
      EXPECT_FALSE(r.ok()) << c.text;
    }
  }
}

TEST(Base64Decode, InvertsTheEncoderForEveryLength) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    auto r = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(*r, bytes);
    bytes.push_back(static_cast<char>(i * 37));
  }
}

// The encoder of pieces gives the text of the pieces joined, wherever they
// are cut (groups of three spanning two or three pieces included).
TEST(Base64Pieces, EncoderMatchesTheWholeForAnyCuts) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    std::string bytes(rng() % 200, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    Base64PieceEncoder encoder(bytes.size());
    for (size_t at = 0; at < bytes.size();) {
      const size_t n = std::min<size_t>(bytes.size() - at, rng() % 5);  // empty pieces too
      encoder.add(std::string_view(bytes).substr(at, n));
      at += n;
    }
    ASSERT_EQ(std::move(encoder).finish(), base64_encode(bytes)) << round;
  }
}

// Decoding in pieces gives the same bytes, in pieces of the asked size, and
// the same errors as decoding the whole.
TEST(Base64Pieces, DecoderMatchesTheWholeInBytesPiecesAndErrors) {
  std::mt19937 rng(12);
  for (int round = 0; round < 300; ++round) {
    std::string bytes(rng() % 120, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    std::string text = base64_encode(bytes);
    if (round % 3 == 0 && !text.empty()) text[rng() % text.size()] = "=-A\n"[rng() % 4];
    const size_t piece = 1 + rng() % 10;
    std::vector<std::string> pieces;
    auto r = base64_decode_pieces(text, piece, [&](std::string_view p) { pieces.emplace_back(p); });
    auto whole = base64_decode(text);
    ASSERT_EQ(r.ok(), whole.ok()) << text;
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (r.ok() && i + 1 < pieces.size()) {
        ASSERT_EQ(pieces[i].size(), piece);
      }
      ASSERT_FALSE(pieces[i].empty());
      joined += pieces[i];
    }
    if (r.ok()) {
      ASSERT_EQ(joined, *whole);
    } else {
      EXPECT_EQ(r.error().message(), whole.error().message()) << text;
      // What came before the fault was handed over, and nothing past it.
      EXPECT_TRUE(bytes.starts_with(joined) || text.size() % 4 != 0) << text;
    }
  }
}

TEST(Sha256FromHex, OnlySixtyFourHexDigits) {
  const Sha256 digest = sha256_digest("abc");
  const std::string hex = sha256_hex("abc");
  EXPECT_EQ(sha256_from_hex(hex), digest);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(sha256_from_hex(upper), digest);
  EXPECT_EQ(sha256_from_hex(hex.substr(1)), std::nullopt);
  EXPECT_EQ(sha256_from_hex(hex + "0"), std::nullopt);
  EXPECT_EQ(sha256_from_hex("g" + hex.substr(1)), std::nullopt);
}

}  // namespace
}  // namespace qh
