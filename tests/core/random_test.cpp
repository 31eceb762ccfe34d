/*
 * Checks generation of random version-4 UUIDs and random byte buffers, and parsing of UUID text
 * into one canonical form. That form is lowercase, hyphenated and 36 characters long, and a
 * refused text comes back inside the error message.
 */
#include "core/random.h"

#include <gtest/gtest.h>

#include <set>

namespace qh {
namespace {

// 36 characters are 32 hex digits and four hyphens. Index 14 holds the version digit and index 19
// the variant digit, whose top two bits are 10, giving only 8, 9, a or b. Parsing must return each
// generated UUID unchanged, so generation already emits the canonical form. Sixty-four distinct
// values show the output varies between calls.
TEST(Random, UuidV4HasVersionAndVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string u = uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    EXPECT_EQ(uuid_parse(u).value(), u);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 64u);
  // Zero bytes requested gives an empty buffer, and any other size is returned exactly.
  EXPECT_EQ(random_bytes(0).size(), 0u);
  EXPECT_EQ(random_bytes(33).size(), 33u);
}

// Uppercase, hyphen-free, braced and "urn:uuid:" forms all normalize to the same lowercase
// hyphenated text.
TEST(Random, ParseAcceptsTheFourForms) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const char* text : {"67e55044-10b1-426f-9247-bb680e5fe0c8",
                           "67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "67e5504410b1426f9247bb680e5fe0c8",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto r = uuid_parse(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(r.value(), canonical) << text;
  }
}

// Refused texts include: one digit short or long, hyphens in the wrong places, a non-hex digit, an
// unbalanced brace, braces around the hyphen-free form, and leading space. The error text is
// "invalid UUID: " followed by the input exactly as given.
TEST(Random, ParseRejectsWithTheText) {
  for (const char* text : {"", "67e55044-10b1-426f-9247-bb680e5fe0c",
                           "67e55044-10b1-426f-9247-bb680e5fe0c8a",
                           "67e5504410b1-426f-9247-bb680e5fe0c8-",
                           "67e55044-10b1-426f-9247-bb680e5fe0cg",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8",
                           "{67e5504410b1426f9247bb680e5fe0c8}",
                           " 67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto r = uuid_parse(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().to_string(), std::string("invalid UUID: ") + text);
  }
}

}  // namespace
}  // namespace qh
