// The toml++ built into the program, asked the question that toml++ 3.3.0
// answers with __builtin_unreachable(): is this character white space? Every
// Unicode scalar value must get an answer (the sanitizer build reports any
// unreachable point reached), and the right one.

#include <toml++/toml.h>

#include <gtest/gtest.h>

#include <set>

namespace qh {
namespace {

TEST(TomlLibrary, EveryCharacterIsClassifiedAsWhiteSpaceOrNot) {
  // TOML's white space is blank and tab; the parser also knows these as
  // horizontal white space, to tell them apart in its messages.
  const std::set<char32_t> spaces = {U'\t', U' ',      U'\u00A0', U'\u1680', U'\u180E', U'\u2000', U'\u2001',
                                     U'\u2002', U'\u2003', U'\u2004', U'\u2005', U'\u2006', U'\u2007', U'\u2008',
                                     U'\u2009', U'\u200A', U'\u200B', U'\u202F', U'\u205F', U'\u2060', U'\u3000',
                                     U'\uFEFF'};
  size_t found = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const bool space = toml::impl::is_horizontal_whitespace(c);
    EXPECT_EQ(space, spaces.count(c) == 1) << std::hex << static_cast<uint32_t>(c);
    found += space ? 1 : 0;
  }
  EXPECT_EQ(found, spaces.size());
}

}  // namespace
}  // namespace qh
