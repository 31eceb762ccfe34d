/*
 * Checks parse_url, the parsed URL's serialize and host_is_loopback, and form_urlencode.
 * Table-driven cases run each input through parse_url and compare either the normalised
 * serialization and loopback flag, or the exact error text. Form encoding is checked on its own
 * with literal expected strings.
 */
#include "core/url.h"

#include <gtest/gtest.h>

namespace qh {
namespace {

// A single URL carrying every component shows what gets normalised: scheme and domain host come
// back lower-cased, while username, password, path, query and fragment keep their case.
TEST(ParseUrl, ReadsEveryPart) {
  auto u = parse_url("HTTPS://Me:pw@Example.COM:8443/a/b?x=1#frag");
  ASSERT_TRUE(u.ok()) << u.error().to_string();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "Me");
  EXPECT_EQ(u->password, "pw");
  ASSERT_TRUE(u->host);
  EXPECT_EQ(u->host->kind, UrlHostKind::Domain);
  EXPECT_EQ(u->host->text, "example.com");
  // 8443 is not the https default, so serialize keeps it in the output.
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->serialize(), "https://Me:pw@example.com:8443/a/b?x=1#frag");
}

// Each row pairs an input with its expected serialization and loopback flag. It shows default
// ports being dropped (":80" on http), short, single-number and hex IPv4 spellings rewritten as
// dotted quads, IPv6 zero runs compressed to "::", surrounding spaces trimmed, and an empty path
// before "?" becoming "/".
TEST(ParseUrl, HostsPortsAndSerialisation) {
  struct UrlCase {
    const char* text;
    const char* serialized;
    bool loopback;
  } cases[] = {
      {"http://localhost:8080/v1", "http://localhost:8080/v1", true},
      {"http://LOCALHOST", "http://localhost/", true},
      {"http://127.0.0.1:80/", "http://127.0.0.1/", true},
      {"http://127.1/", "http://127.0.0.1/", true},
      {"http://2130706433/", "http://127.0.0.1/", true},
      {"http://0x7f.0.0.1/", "http://127.0.0.1/", true},
      {"http://[::1]:9/", "http://[::1]:9/", true},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", true},
      {"http://[0000::0001]/", "http://[::1]/", true},
      {"http://[::2]/", "http://[::2]/", false},
      {"http://128.0.0.1/", "http://128.0.0.1/", false},
      {"http://localhost.example.com/", "http://localhost.example.com/", false},
      {"https://api.example.com?q", "https://api.example.com/?q", false},
      {"https://x.test/#", "https://x.test/#", false},
      {"  https://x.test/p  ", "https://x.test/p", false},
      {"mailto:someone@example.com", "mailto:someone@example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parse_url(c.text);
    // ASSERT ends this row at the first parse failure, since the dereferences below need a value.
    ASSERT_TRUE(u.ok()) << u.error().to_string();
    EXPECT_EQ(u->serialize(), c.serialized);
    EXPECT_EQ(u->host_is_loopback(), c.loopback);
  }
}

// Each row maps an input to the exact error text. A string with no scheme is relative.
// "http:example.com" has no "//" authority, so its host is empty. 99999 exceeds the 16-bit port
// range, and "8o" holds a letter. A percent escape in a host is refused rather than decoded.
TEST(ParseUrl, RefusesWhatIsNoAbsoluteUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "relative URL without a base"},
      {"example.com/x", "relative URL without a base"},
      {"/just/a/path", "relative URL without a base"},
      {"http://", "empty host"},
      {"http:example.com", "empty host"},
      {"http://host:99999/", "invalid port number"},
      {"http://host:8o/", "invalid port number"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[::g]/", "invalid IPv6 address"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://ex ample.com/", "invalid character in URL"},
      {"http://ex%41mple.com/", "invalid domain character"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto u = parse_url(text);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().to_string(), message);
  }
}

// Pairs are joined with "&" and "=". Spaces become "+", and "*-._" pass through. "~", "/", "?",
// "&", "=", ":" and "," are percent-encoded with uppercase hex, and non-ASCII bytes are escaped
// one byte at a time. An empty value still writes "=", and an empty list yields "".
TEST(Url, FormEncoding) {
  EXPECT_EQ(form_urlencode({{"since", "2026-01-02T03:04:05Z"}, {"labels", "bug,needs triage"}}),
            "since=2026-01-02T03%3A04%3A05Z&labels=bug%2Cneeds+triage");
  EXPECT_EQ(form_urlencode({{"a b", "*-._~/?&=\xC3\xA9"}}), "a+b=*-._%7E%2F%3F%26%3D%C3%A9");
  EXPECT_EQ(form_urlencode({{"empty", ""}}), "empty=");
  EXPECT_EQ(form_urlencode({}), "");
}

}  // namespace
}  // namespace qh
