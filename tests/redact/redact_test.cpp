#include "redact/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace qh {
namespace {

using Counts = std::map<std::string, uint64_t>;

struct RedactCase {
  const char* name;
  std::string input;
  std::string output;
  Counts counts;
};

void check(const RedactCase& c) {
  SCOPED_TRACE(c.name);
  const RedactionResult r = redact_secrets(c.input);
  EXPECT_EQ(r.text, c.output);
  EXPECT_EQ(r.counts, c.counts);
}

const std::string kHex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One sample of every vendor token, in a sentence with nothing else secret.
TEST(RedactSecrets, EveryTokenRule) {
  const Counts api{{"api_key_prefix", 1}};
  const RedactCase cases[] = {
      {"secret key", "use sk-abcdefghijklmnop_1234 now", "use [REDACTED] now", api},
      {"tagged secret key any case", "use SK-PROJ-ABCDEFGHIJKLMNOPQRST now", "use [REDACTED] now", api},
      {"github classic", "use ghp_abcdefghijklmnopqrstuvwxyz0123456789 now", "use [REDACTED] now", api},
      {"github oauth", "use gho_ABCDEFGHIJKLMNOPQRST now", "use [REDACTED] now", api},
      {"github fine-grained", "use github_pat_11ABCDEFG0123456789_abcdefghijk now", "use [REDACTED] now", api},
      {"gitlab", "use glpat-abcdefghij_0123456789-x now", "use [REDACTED] now", api},
      {"hugging face", "use hf_abcdefghijklmnopqrstuvwxyz now", "use [REDACTED] now", api},
      {"digitalocean", "use dop_v1_" + kHex64 + " now", "use [REDACTED] now", api},
      {"google oauth access", "use ya29.a0AfH6SMBabcdefghijklmnop now", "use [REDACTED] now", api},
      {"aws long-term", "use AKIAIOSFODNN7EXAMPLE now", "use [REDACTED] now", api},
      {"aws temporary", "use ASIAIOSFODNN7EXAMPLE now", "use [REDACTED] now", api},
      {"slack", "use xoxb-1234567890-abcdefghij now", "use [REDACTED] now", api},
      {"google api key", "use AIzaSyA1234567890abcdefghijklmnopqrstu now", "use [REDACTED] now", api},
      {"npm", "use npm_abcdefghijklmnopqrstuvwxyz0123 now", "use [REDACTED] now", api},
      {"stripe live", "use sk_live_abcdefghijklmnop1234 now", "use [REDACTED] now", api},
      {"stripe restricted test", "use rk_test_abcdefghijklmnop1234 now", "use [REDACTED] now", api},
      {"square", "use sq0csp-abcdefghij_klmnopqrst-uv now", "use [REDACTED] now", api},
      {"jwt",
       "use eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U now",
       "use [REDACTED] now",
       {{"jwt", 1}}},
      {"bearer", "use Bearer abcdefgh12345678== now", "use [REDACTED] now", {{"auth_header", 1}}},
      {"basic any case", "use basic dXNlcjpwYXNzd29yZA== now", "use [REDACTED] now", {{"auth_header", 1}}},
      {"product key", "use qhk_mc_0123456789ab_" + kHex64 + " now", "use [REDACTED] now", {{"quillhart_key", 1}}},
      {"xai", "use xai-abcdefghijklmnopqrstuvwxyz now", "use [REDACTED] now", api},
      {"dsn", "use https://0123456789abcdef0123456789abcdef@o12.ingest.example.io/4567 now", "use [REDACTED] now",
       {{"dsn", 1}}},
      {"telegram", "use 123456789:AAabcdefghijklmnopqrstuvwxyz0123456 now", "use [REDACTED] now", api},
      {"sendgrid", "use SG.abcdefghijklmnopqrstuv.abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG now",
       "use [REDACTED] now", api},
      {"google refresh", "use 1//0abcdefghijklmnopqrstuvwxyz01234 now", "use [REDACTED] now", api},
      {"paddle sandbox", "use pdl_sdbx_apikey_01gtgztp8f4kek3yd4g1wrksa3 now", "use [REDACTED] now", api},
  };
  for (const auto& c : cases) check(c);
}

TEST(RedactSecrets, TokensThatDoNotQualifyStay) {
  const RedactCase cases[] = {
      {"too short", "use ghp_abcdefghijklmnopqrs now", "use ghp_abcdefghijklmnopqrs now", {}},
      {"no boundary before", "use xghp_abcdefghijklmnopqrstuvwxyz now", "use xghp_abcdefghijklmnopqrstuvwxyz now", {}},
      {"aws with a 17th character", "use AKIAIOSFODNN7EXAMPLEX now", "use AKIAIOSFODNN7EXAMPLEX now", {}},
      {"aws lower case", "use akiaiosfodnn7example now", "use akiaiosfodnn7example now", {}},
      {"secret key prefix is case-sensitive", "use Sk-abcdefghijklmnop_1234 now", "use Sk-abcdefghijklmnop_1234 now", {}},
      {"bearer too short", "use Bearer abcdefg now", "use Bearer abcdefg now", {}},
      {"product key with upper hex", "use qhk_op_0123456789AB_" + kHex64 + " now",
       "use qhk_op_0123456789AB_" + kHex64 + " now", {}},
      {"hyphenated prose", "see the task-management-system-design notes", "see the task-management-system-design notes",
       {}},
  };
  for (const auto& c : cases) check(c);
}

// After "Bearer" or "Basic" only a value with a digit, one of "._~+=" or an
// upper-case letter past its first character is a credential; words of
// prose (hyphens and slashes included) stay.
// Each length rule at its edge: the token at exactly its shortest is a
// credential, one character shorter it is left alone.
TEST(RedactSecrets, EachTokenRuleAtItsShortestAndOneShorter) {
  struct Edge {
    const char* name;
    std::string before;  // the fixed part in front of the counted run
    char fill;           // the counted run, `shortest` of this character
    size_t shortest;
    std::string after;  // the fixed part after it
    const char* counted;
  };
  const char* api = "api_key_prefix";
  const Edge edges[] = {
      {"secret key", "sk-", 'a', 16, "", api},
      {"github classic", "ghp_", 'a', 20, "", api},
      {"github fine-grained", "github_pat_", 'a', 20, "", api},
      {"gitlab", "glpat-", 'a', 20, "", api},
      {"hugging face", "hf_", 'a', 20, "", api},
      {"digitalocean", "dop_v1_", 'a', 32, "", api},
      {"google oauth access", "ya29.", 'a', 20, "", api},
      {"aws long-term", "AKIA", 'A', 16, "", api},
      {"slack", "xoxb-", 'a', 10, "", api},
      {"google api key", "AIza", 'a', 30, "", api},
      {"npm", "npm_", 'a', 20, "", api},
      {"stripe live", "sk_live_", 'a', 16, "", api},
      {"square", "sq0csp-", 'a', 20, "", api},
      {"jwt header", "eyJ", 'a', 7, ".abcdefghij.abcdefghij", "jwt"},
      {"jwt signature", "eyJabcdefg.abcdefghij.", 'a', 10, "", "jwt"},
      {"bearer value", "Bearer ", '1', 8, "", "auth_header"},
      {"product key", "qhk_mc_0123456789ab_", 'a', 64, "", "quillhart_key"},
      {"xai", "xai-", 'a', 20, "", api},
      {"dsn key", "https://", 'a', 32, "@o12.ingest.example.io/4567", "dsn"},
      {"telegram bot id", "", '1', 8, ":AAabcdefghijklmnopqrstuvwxyz0123456", api},
      {"telegram secret", "123456789:AA", 'a', 33, "", api},
      {"sendgrid", "SG.", 'a', 16, ".abcdefghijklmnop", api},
      {"google refresh", "1//0", 'a', 30, "", api},
      {"paddle", "pdl_live_", 'a', 20, "", api},
  };
  for (const Edge& e : edges) {
    const std::string at = e.before + std::string(e.shortest, e.fill) + e.after;
    const std::string shorter = e.before + std::string(e.shortest - 1, e.fill) + e.after;
    check({e.name, "use " + at + " now", "use [REDACTED] now", {{e.counted, 1}}});
    check({e.name, "use " + shorter + " now", "use " + shorter + " now", {}});
  }
}

TEST(RedactSecrets, BearerAndBasicValuesMustLookLikeCredentials) {
  const Counts one{{"auth_header", 1}};
  const RedactCase cases[] = {
      {"basic prose", "a basic implementation", "a basic implementation", {}},
      {"capitalised prose", "Basic Implementation", "Basic Implementation", {}},
      {"hyphens alone", "basic end-to-end tests", "basic end-to-end tests", {}},
      {"slash alone", "basic read/write access", "basic read/write access", {}},
      {"bearer prose", "bearer bonds mature", "bearer bonds mature", {}},
      {"mixed case token", "use Bearer abcDEF123456 now", "use [REDACTED] now", one},
      {"upper case only after the first", "use Bearer abcdefGhij now", "use [REDACTED] now", one},
      {"upper case as the second character", "use Bearer aBcdefghij now", "use [REDACTED] now", one},
      {"base64 credentials", "Basic dXNlcjpwYXNz", "[REDACTED]", one},
      {"points", "bearer eyJhbGciOi.x.y", "[REDACTED]", one},
      {"digit", "basic abcdefg1", "[REDACTED]", one},
      {"trailing padding", "basic abcdefghij==", "[REDACTED]", one},
      {"tilde", "bearer abcd~efgh", "[REDACTED]", one},
      {"plus", "bearer abcd+efgh", "[REDACTED]", one},
      {"underscore", "bearer abcd_efgh", "[REDACTED]", one},
      {"prose then a token", "a basic implementation with Bearer abcDEF123456",
       "a basic implementation with [REDACTED]", one},
      {"token after prose inside a value", "basic read/bearer abcDEF123456", "basic read/[REDACTED]", one},
  };
  for (const auto& c : cases) check(c);
}

TEST(RedactSecrets, AssignmentsFlagsHeadersUrlsQueriesRegistries) {
  const RedactCase cases[] = {
      {"double quotes kept", "password = \"hunter22\"", "password = \"[REDACTED]\"", {{"secret_assignment", 1}}},
      {"single quotes kept", "db_password='hunter22'", "db_password='[REDACTED]'", {{"secret_assignment", 1}}},
      {"json key", "{\"client_secret\": \"abc\"}", "{\"client_secret\": \"[REDACTED]\"}", {{"secret_assignment", 1}}},
      {"unquoted of four", "token: abcd, next", "token: [REDACTED], next", {{"secret_assignment", 1}}},
      {"unquoted of three stays", "token: abc, next", "token: abc, next", {}},
      {"flag with spaces", "run --api-key abcd1234 --verbose", "run --api-key [REDACTED] --verbose",
       {{"secret_flag", 1}}},
      {"flag with equals counted twice", "run --client-secret=abcd1234 x", "run --client-secret=[REDACTED] x",
       {{"secret_assignment", 1}, {"secret_flag", 1}}},
      {"flag with quoted value", "run --github-token 'abc def' x", "run --github-token '[REDACTED]' x",
       {{"secret_flag", 1}}},
      {"authorization header line", "Authorization: Bearer abcdefgh12345678", "Authorization: [REDACTED]",
       {{"auth_header", 3}}},
      {"header line with scheme-less value", "  X-Api-Key : abc", "  X-Api-Key : [REDACTED]", {{"auth_header", 2}}},
      {"cookie header line", "Cookie: sid=abc123; theme=dark", "Cookie: [REDACTED]", {{"cookie", 2}}},
      {"set-cookie any case", "SET-COOKIE: a=b", "SET-COOKIE: [REDACTED]", {{"cookie", 2}}},
      {"header inside a line", "send Proxy-Authorization: tok123 now", "send Proxy-Authorization: [REDACTED] now",
       {{"auth_header", 1}}},
      {"cookie inside quotes", "curl -H 'Cookie: sid=abc; theme=dark' x", "curl -H 'Cookie: [REDACTED]' x",
       {{"cookie", 1}}},
      {"url credentials", "git clone https://user:pa55word@github.com/org/repo.git",
       "git clone https://[REDACTED]@github.com/org/repo.git", {{"url_credentials", 1}}},
      {"url with user only stays", "ssh://git@github.com/org/repo", "ssh://git@github.com/org/repo", {}},
      {"query token", "see https://x.test/cb?x=1&token=abc&y=2", "see https://x.test/cb?x=1&token=[REDACTED]&y=2",
       {{"query_token", 1}}},
      {"query token after an assignment", "see https://x.test/cb?access_token=abc123&x=1",
       "see https://x.test/cb?access_token=[REDACTED]&x=1", {{"secret_assignment", 1}, {"query_token", 1}}},
      {"registry token", "//registry.npmjs.org/:_authToken=abcdef123456 x",
       "//registry.npmjs.org/:_authToken=[REDACTED] x", {{"registry_token", 1}, {"secret_assignment", 1}}},
  };
  for (const auto& c : cases) check(c);
}

TEST(RedactSecrets, EnvironmentLines) {
  const RedactCase cases[] = {
      {"export with url credentials", "export DATABASE_URL=postgres://admin:s3cret@db.example.com:5432/app",
       "[REDACTED ENV LINE]", {{"url_credentials", 1}, {"env_line", 1}}},
      {"token name caught twice", "API_TOKEN=abcd", "[REDACTED ENV LINE]",
       {{"secret_assignment", 1}, {"env_line", 1}}},
      {"indented line replaced whole", "a\n    MY_VAR=some-long-value  \nb", "a\n[REDACTED ENV LINE]\nb",
       {{"env_line", 1}}},
      {"short value stays", "SHORT=abc1234", "SHORT=abc1234", {}},
      {"lower-case name stays", "my_var=abcdefghijkl", "my_var=abcdefghijkl", {}},
      {"two-letter name stays", "AB=abcdefghijkl", "AB=abcdefghijkl", {}},
      {"unicode indentation", "\xE3\x80\x80" "FOO_BAR=abcdefgh", "[REDACTED ENV LINE]", {{"env_line", 1}}},
      {"assignment inside a sentence stays", "run it with DEBUG_LEVEL=verbose-mode please",
       "run it with DEBUG_LEVEL=verbose-mode please", {}},
      {"value of exactly eight", "MY_VAR=abcdefgh", "[REDACTED ENV LINE]", {{"env_line", 1}}},
      {"value of seven stays", "MY_VAR=abcdefg", "MY_VAR=abcdefg", {}},
  };
  for (const auto& c : cases) check(c);
}

TEST(RedactSecrets, LineEndingsAreNormalised) {
  const RedactCase cases[] = {
      {"empty", "", "", {}},
      {"final line feed dropped", "hello\n", "hello", {}},
      {"crlf becomes lf", "a\r\nb\r\n", "a\nb", {}},
      {"empty line kept", "a\n\nb", "a\n\nb", {}},
      {"two final line feeds become one", "a\n\n", "a\n", {}},
      {"lone line feed", "\n", "", {}},
      {"bare carriage return kept", "a\rb\r", "a\rb\r", {}},
  };
  for (const auto& c : cases) check(c);
}

TEST(RedactSecrets, PrivateKeyBlockBecomesOneMarker) {
  const std::string key =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\nabcdefghijklmnop\n-----END RSA PRIVATE KEY-----";
  check({"block", "before\n" + key + "\nafter", "before\n[REDACTED]\nafter", {{"private_key", 1}}});
  check({"two blocks, nearest end each", key + "\nmiddle\n" + key, "[REDACTED]\nmiddle\n[REDACTED]",
         {{"private_key", 2}}});
  // Without its END line nothing is removed.
  check({"no end", "-----BEGIN PRIVATE KEY-----\nMIIEow\nrest", "-----BEGIN PRIVATE KEY-----\nMIIEow\nrest", {}});
  // A public key is not a secret.
  check({"public key", "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----",
         "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----", {}});
}

TEST(RedactSecrets, RulesSharingANameAddUp) {
  check({"two vendors", "a ghp_abcdefghijklmnopqrstuvwxyz b AKIAIOSFODNN7EXAMPLE c", "a [REDACTED] b [REDACTED] c",
         {{"api_key_prefix", 2}}});
}

TEST(RedactSecrets, UnicodeWhiteSpaceCountsAsSpace) {
  const RedactCase cases[] = {
      {"no-break space after bearer", "use Bearer\xC2\xA0" "abcdefgh1234 now", "use [REDACTED] now",
       {{"auth_header", 1}}},
      {"em space after colon", "api_key:\xE2\x80\x83supersecret end", "api_key:\xE2\x80\x83[REDACTED] end",
       {{"secret_assignment", 1}}},
  };
  for (const auto& c : cases) check(c);
}

TEST(RedactSecrets, WordBoundariesLookOnlyAtAsciiNeighbours) {
  // An accented letter right before a token does not protect it.
  check({"accent before token", "\xC3\xA9ghp_abcdefghijklmnopqrstuvwxyz", "\xC3\xA9[REDACTED]", {{"api_key_prefix", 1}}});
}

TEST(RedactSecrets, InvalidUtf8IsKeptAndDoesNotStopRedaction) {
  check({"invalid bytes around a token", "\xFF ghp_abcdefghijklmnopqrstuvwxyz \xC0\x80",
         "\xFF [REDACTED] \xC0\x80", {{"api_key_prefix", 1}}});
}

TEST(RedactSecrets, InputIsCopiedNotChanged) {
  const std::string input = "token=abcdefgh";
  const auto r = redact_secrets(input);
  EXPECT_EQ(input, "token=abcdefgh");
  EXPECT_EQ(r.text, "token=[REDACTED]");
}

}  // namespace
}  // namespace qh
