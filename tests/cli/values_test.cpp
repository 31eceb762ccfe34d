/*
 * Tests each value parser used by the command line: unsigned and floating-point numbers, text and
 * paths, agent names, enumerations, socket addresses and key=value placeholders, plus the name
 * tables used in output. read runs a parser and casts the accepted std::any to the expected type,
 * turning a refusal into nullopt. refusal returns the error text, or "<accepted>" on success, so a
 * test can check both outcomes of the same parser.
 */
#include "cli/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "adapters/usage/session_usage.h"
#include "cli/names.h"
#include "cli/value_parsers.h"
#include "core/socket_address.h"
#include "cost_cap/cap_decision.h"
#include "logging/logging.h"
#include "maintenance/maint_provider.h"
#include "service/service_what.h"

namespace qh {
namespace {

// std::any_cast throws std::bad_any_cast if T is not the stored type, so a parser that yields the
// wrong type fails the test as an exception.
template <typename T>
std::optional<T> read(const ValueParser& p, std::string_view raw) {
  auto r = p.parse(raw);
  if (!r.ok()) return std::nullopt;
  return std::any_cast<T>(r.value());
}

std::string refusal(const ValueParser& p, std::string_view raw) {
  auto r = p.parse(raw);
  return r.ok() ? std::string("<accepted>") : r.error().to_string();
}

// Each raw text goes through the u64, u16 and u8 parsers together: digits with at most one leading
// + and a value inside the type's range. 256 is over the u8 maximum of 255, 70000 is over 65535,
// and 18446744073709551616 is one past UINT64_MAX. Minus signs, doubled +, spaces, empty text and
// fractions are refused by all three.
TEST(UnsignedValues, DigitsWithOneOptionalPlusWithinTheType) {
  struct ValuesCase {
    std::string raw;
    std::optional<uint64_t> u64;
    std::optional<uint16_t> u16;
    std::optional<uint8_t> u8;
  };
  const std::vector<ValuesCase> cases = {
      {"0", 0, 0, 0},
      {"+5", 5, 5, 5},
      {"255", 255, 255, 255},
      {"256", 256, 256, std::nullopt},
      {"65535", 65535, 65535, std::nullopt},
      {"70000", 70000, std::nullopt, std::nullopt},
      {"18446744073709551615", UINT64_MAX, std::nullopt, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"3.5", std::nullopt, std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt, std::nullopt},
      {"ten", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read<uint64_t>(u64_value(), c.raw), c.u64) << c.raw;
    EXPECT_EQ(read<uint16_t>(u16_value(), c.raw), c.u16) << c.raw;
    EXPECT_EQ(read<uint8_t>(u8_value(), c.raw), c.u8) << c.raw;
  }
  EXPECT_EQ(read<uint32_t>(u32_value(), "4294967295"), 4294967295u);
  EXPECT_EQ(read<uint32_t>(u32_value(), "4294967296"), std::nullopt);
  // The range error gives the target type's inclusive bounds.
  EXPECT_EQ(refusal(u16_value(), "70000"), "70000 is not in 0..=65535");
}

// Exponent form, a leading sign and a missing integer part are accepted; the named infinity and
// NaN spellings shown parse, and an exponent too large gives infinity, not an error.
TEST(FloatValues, DecimalNotationAndTheNamedValues) {
  EXPECT_EQ(read<double>(f64_value(), "2.5"), 2.5);
  EXPECT_EQ(read<double>(f64_value(), "1e2"), 100.0);
  EXPECT_EQ(read<double>(f64_value(), "+2"), 2.0);
  EXPECT_EQ(read<double>(f64_value(), "-0.5"), -0.5);
  EXPECT_EQ(read<double>(f64_value(), ".5"), 0.5);
  EXPECT_TRUE(std::isinf(*read<double>(f64_value(), "INF")));
  EXPECT_TRUE(std::isinf(*read<double>(f64_value(), "-Infinity")));
  EXPECT_TRUE(std::isinf(*read<double>(f64_value(), "1e400")));
  EXPECT_TRUE(std::isnan(*read<double>(f64_value(), "NaN")));
  // Refused: words, empty or sign-only text, doubled signs, a bare exponent marker, a NaN payload,
  // hex, a comma decimal and a leading space.
  for (const char* bad : {"ten", "", "+", "--1", "+-1", "1e", "nan(1)", "0x10", "1,5", " 1"}) {
    EXPECT_EQ(read<double>(f64_value(), bad), std::nullopt) << bad;
  }
}

// Text must be valid UTF-8 and is kept byte for byte; a path keeps invalid bytes and a leading ~
// unexpanded, but an empty path is refused.
TEST(TextAndPathValues, KeepTheirBytes) {
  EXPECT_EQ(read<std::string>(text_value(), ""), "");
  EXPECT_EQ(read<std::string>(text_value(), "caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(refusal(text_value(), std::string("a\xff", 2)), "invalid UTF-8 was detected");
  EXPECT_EQ(read<std::filesystem::path>(path_value(), "~/src/app"), std::filesystem::path("~/src/app"));
  EXPECT_EQ(read<std::filesystem::path>(path_value(), std::string("a\xff", 2)), std::filesystem::path("a\xff"));
  EXPECT_EQ(read<std::filesystem::path>(path_value(), ""), std::nullopt);
}

// Names and their aliases must match exactly, so case changes and trailing spaces are refused.
// possible_values, which help shows, holds twelve canonical names in a fixed order and none of the
// aliases.
TEST(AgentValues, ExactNamesAndTheirAliases) {
  const ValueParser p = agent_kind_value_parser();
  struct ValuesCase {
    std::string raw;
    std::optional<AgentKind> kind;
  };
  const std::vector<ValuesCase> cases = {
      {"claude", AgentKind::Claude},   {"open-code", AgentKind::OpenCode}, {"kilo", AgentKind::Kilo},
      {"kilocode", AgentKind::Kilo},   {"kilo-code", AgentKind::Kilo},     {"kimi-code", AgentKind::Kimi},
      {"grok-build", AgentKind::Grok}, {"hermes", AgentKind::Hermes},      {"opencode", AgentKind::OpenCode},
      {"Claude", std::nullopt},        {"antigravity", std::nullopt},      {"github-copilot", std::nullopt},
      {"", std::nullopt},              {"claude ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read<AgentKind>(p, c.raw), c.kind) << c.raw;

  std::vector<std::string> names;
  for (const auto& pv : p.possible_values) names.push_back(pv.name);
  EXPECT_EQ(names, (std::vector<std::string>{"claude", "codex", "opencode", "agy", "pi", "goose", "copilot", "muse",
                                             "kilo", "kimi", "grok", "hermes"}));
}

// The lenient parser ignores case and accepts longer spellings; it exposes no possible_values, and
// its refusal lists the canonical names in the same order as the strict parser.
TEST(AgentValues, LenientNameParseOfDo) {
  const ValueParser p = agent_kind_name_value_parser();
  EXPECT_EQ(read<AgentKind>(p, "opencode"), AgentKind::OpenCode);
  EXPECT_EQ(read<AgentKind>(p, "Codex"), AgentKind::Codex);
  EXPECT_EQ(read<AgentKind>(p, "github-copilot"), AgentKind::Copilot);
  EXPECT_EQ(read<AgentKind>(p, "ANTIGRAVITY"), AgentKind::Agy);
  EXPECT_TRUE(p.possible_values.empty());
  EXPECT_EQ(refusal(p, "gpt"),
            "unknown agent gpt; expected claude, codex, opencode, agy, pi, goose, copilot, muse, kilo, kimi, grok, "
            "hermes");
}

// Enumeration parsers take only the exact lowercase spelling, and a word valid for one enumeration
// is refused by another.
TEST(EnumerationValues, ExactAndCaseSensitive) {
  EXPECT_EQ(read<FailoverMode>(failover_mode_value_parser(), "auto"), FailoverMode::Auto);
  EXPECT_EQ(read<FailoverMode>(failover_mode_value_parser(), "suggest"), FailoverMode::Suggest);
  EXPECT_EQ(read<FailoverMode>(failover_mode_value_parser(), "Auto"), std::nullopt);
  EXPECT_EQ(read<LogFormat>(log_format_value_parser(), "json"), LogFormat::Json);
  EXPECT_EQ(read<LogFormat>(log_format_value_parser(), "JSON"), std::nullopt);
  EXPECT_EQ(read<MaintProvider>(maint_provider_value_parser(), "codex"), MaintProvider::Codex);
  EXPECT_EQ(read<MaintProvider>(maint_provider_value_parser(), "opencode"), std::nullopt);
  const ValueParser what = service_what_value_parser();
  EXPECT_EQ(read<ServiceWhat>(what, "mcp-serve"), ServiceWhat::McpServe);
  ASSERT_EQ(what.possible_values.size(), 1u);
  EXPECT_EQ(what.possible_values[0].help, "`quillhart mcp serve`: the remote MCP server, on loopback");
}

// Only a numeric IPv4 address or a bracketed IPv6 one, each with a port, is accepted. Refused:
// host names, a missing or empty port, a port over 65535, a signed port, an octet with a leading
// zero, unbracketed IPv6, no colon after the bracket, a non-numeric scope, and an embedded NUL,
// which the explicit length of 13 keeps inside the string. Every refusal gives the same message.
TEST(SocketAddressValues, OnlyNumericAddressesWithAPort) {
  struct ValuesCase {
    std::string raw;
    std::string shown;  // empty: refused
  };
  const std::vector<ValuesCase> cases = {
      {"127.0.0.1:8090", "127.0.0.1:8090"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:9000", "[::1]:9000"},
      {"[fe80::1%2]:80", "[fe80::1%2]:80"},
      {"localhost:8090", ""},
      {"127.0.0.1", ""},
      {"127.0.0.1:", ""},
      {"127.0.0.1:65536", ""},
      {"127.0.0.1:+80", ""},
      {"127.0.0.01:80", ""},
      {"::1:80", ""},
      {"[::1]", ""},
      {"[::1]80", ""},
      {"[fe80::1%eth0]:80", ""},
      {std::string("127.0.0.1\0:80", 13), ""},
  };
  const ValueParser p = socket_address_value_parser();
  for (const auto& c : cases) {
    auto addr = read<SocketAddress>(p, c.raw);
    if (c.shown.empty()) {
      EXPECT_EQ(addr, std::nullopt) << c.raw;
      EXPECT_EQ(refusal(p, c.raw), "invalid socket address syntax");
    } else {
      ASSERT_TRUE(addr.has_value()) << c.raw;
      EXPECT_EQ(addr->to_string(), c.shown);
    }
  }
  // Parsing directly shows the port and family fields that the equality checks elsewhere rely on.
  auto v4 = parse_socket_address("127.0.0.1:8090");
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(v4->port, 8090);
  EXPECT_EQ(v4->family, SocketAddress::Family::V4);
}

// Only the first '=' splits, so the key may be empty and the value may contain more '='; text with
// no '=' is refused with a hint on usage.
TEST(PlaceholderValues, SplitAtTheFirstEquals) {
  struct ValuesCase {
    std::string raw;
    std::optional<Placeholder> pair;
  };
  const std::vector<ValuesCase> cases = {
      {"project=quillhart-cli", Placeholder{"project", "quillhart-cli"}},
      {"q=a=b", Placeholder{"q", "a=b"}},
      {"=x", Placeholder{"", "x"}},
      {"k=", Placeholder{"k", ""}},
      {"project", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read<Placeholder>(placeholder_value_parser(), c.raw), c.pair) << c.raw;
  EXPECT_EQ(refusal(placeholder_value_parser(), "project"), "Use --placeholder key=value");
}

// display_failover_mode gives lowercase words, while the other three tables give the enumerator's
// spelling as written.
TEST(NameTables, DisplayAndDebugNames) {
  EXPECT_EQ(display_failover_mode(FailoverMode::Auto), "auto");
  EXPECT_EQ(display_failover_mode(FailoverMode::Off), "off");
  EXPECT_EQ(usage_level_name(UsageLevel::Warn70), "Warn70");
  EXPECT_EQ(usage_level_name(UsageLevel::Unknown), "Unknown");
  EXPECT_EQ(debug_delivery_state(DeliveryState::Uncertain), "Uncertain");
  EXPECT_EQ(cap_kind_name(CapKind::DayCap), "DayCap");
}

}  // namespace
}  // namespace qh
