// Scope lists, key kinds and client scopes as people type them and as the
// store keeps them.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp_server/auth/scopes.h"

namespace qh::test {
namespace {

// Turns scopes into their enum numbers so expectations stay short. The numbers follow the order of
// the sixteen names in the error message below, from 0 for jobs:read to 15 for desktop:execute.
std::vector<int> indexes(const std::vector<Scope>& scopes) {
  std::vector<int> out;
  for (Scope s : scopes) out.push_back(static_cast<int>(s));
  return out;
}

TEST(ScopeList, GroupsNamesAndCaseFoldTogetherSortedOnce) {
  // Trace: "Read" is the read group {0,5,6,7,9,12}, "JOBS:READ" folds to 0, "admin" is 11 and
  // "desktop:read" is 12. Duplicates collapse and the result is sorted, giving {0,5,6,7,9,11,12}.
  auto scopes = parse_scope_list({"  Read ", "JOBS:READ", "admin,desktop:read"});
  ASSERT_TRUE(scopes.ok()) << scopes.error().to_string();
  EXPECT_EQ(indexes(*scopes), (std::vector<int>{0, 5, 6, 7, 9, 11, 12}));
  // Blank and comma-only pieces are skipped, so a list of nothing is a valid, empty result.
  EXPECT_EQ(indexes(*parse_scope_list({" , ,", ""})), std::vector<int>{});
  // execute and write together give jobs:create through jobs:handoff (1 to 4) plus desktop:write
  // (13) and desktop:execute (15).
  EXPECT_EQ(indexes(*parse_scope_list({"execute", "write"})), (std::vector<int>{1, 2, 3, 4, 13, 15}));
  EXPECT_EQ(indexes(*parse_scope_list({"repositories:manage,providers:manage"})), (std::vector<int>{8, 10}));
}

TEST(ScopeList, AnUnknownPieceIsNamedAsTypedWithTheSixteenNames) {
  const std::string names =
      "jobs:read, jobs:create, jobs:cancel, jobs:retry, jobs:handoff, evidence:read, pull_requests:read, "
      "repositories:read, repositories:manage, providers:read, providers:manage, admin, desktop:read, "
      "desktop:write, desktop:approve, desktop:execute";
  // The unknown piece is reported trimmed but with its case kept, as "Broker" shows. A known piece
  // before it in the same list does not rescue the list.
  for (const auto& [value, piece] : std::vector<std::pair<std::string, std::string>>{
           {"manage", "manage"}, {"read, Broker ", "Broker"}, {"jobs:read,Prompt", "Prompt"}}) {
    auto scopes = parse_scope_list({value});
    ASSERT_FALSE(scopes.ok()) << value;
    EXPECT_EQ(scopes.error().to_string(),
              "unknown scope " + piece + "; expected read, write, approve, admin, execute or one of " + names);
  }
}

TEST(ScopeColumn, RoundTripsAndRefusesWhatIsNotAList) {
  const std::vector<Scope> scopes = {Scope::JobsRead, Scope::DesktopExecute};
  // The column form is a compact JSON array of lower-case scope names, in the order given.
  EXPECT_EQ(scopes_to_column(scopes), R"(["jobs:read","desktop:execute"])");
  EXPECT_EQ(scopes_to_column({}), "[]");
  // Decoding tolerates white space around the array and its elements, and it keeps the stored
  // order, so desktop:execute (15) stays before jobs:read (0).
  EXPECT_EQ(indexes(*scopes_from_column(" [\"desktop:execute\", \"jobs:read\"] ")), (std::vector<int>{15, 0}));
  EXPECT_EQ(indexes(*scopes_from_column("[]")), std::vector<int>{});
  // Refused here are an upper-case name, a non-string element, an object, empty text and trailing
  // text. Each gets the same message with its cause chained beneath, hence a chain of at least
  // two.
  for (const char* bad : {R"(["JOBS:READ"])", "[3]", R"({"a":1})", "", R"(["jobs:read"] x)"}) {
    auto decoded = scopes_from_column(bad);
    ASSERT_FALSE(decoded.ok()) << bad;
    EXPECT_EQ(decoded.error().message(), "corrupt key scopes") << bad;
    EXPECT_GE(decoded.error().chain().size(), 2u) << bad;
  }
}

TEST(KeyKind, SpellingsAndStoredTexts) {
  struct Case {
    std::string text;
    std::optional<KeyKind> kind;
  };
  // Kinds parse with case folding and trimming, including a leading non-breaking space, and short
  // codes are accepted. A space inside a code and words that are not kinds give no kind.
  for (const Case& c : std::vector<Case>{{"op", KeyKind::Operator},
                                         {"Operator ", KeyKind::Operator},
                                         {"\u00a0TN", KeyKind::Tenant},
                                         {"machine", KeyKind::Machine},
                                         {"mc", KeyKind::Machine},
                                         {"owner", std::nullopt},
                                         {"", std::nullopt},
                                         {"t n", std::nullopt}}) {
    EXPECT_EQ(key_kind_parse(c.text), c.kind) << c.text;
  }
  // The column reader accepts the same loose spellings. An unknown stored kind is reported as
  // corrupt, together with the text it found.
  EXPECT_EQ(*key_kind_from_column("Operator "), KeyKind::Operator);
  EXPECT_EQ(key_kind_from_column("root").error().to_string(), "corrupt key kind root");
  EXPECT_EQ(key_kind_code(KeyKind::Tenant), "tn");
}

TEST(DigestCompare, EqualOnlyWhenEveryByteIs) {
  Sha256 a{};
  Sha256 b{};
  EXPECT_TRUE(digest_equal_constant_time(a, b));
  // A difference in the last byte, and then one only in the first byte's top bit, must both be
  // caught, so both ends of the digest are compared.
  b[31] = 1;
  EXPECT_FALSE(digest_equal_constant_time(a, b));
  b[31] = 0;
  b[0] = 0x80;
  EXPECT_FALSE(digest_equal_constant_time(a, b));
}

TEST(ClientScopes, RolesAndScopesInOrderOfFirstAppearance) {
  struct Case {
    std::vector<std::string> values;
    std::vector<ToolClass> classes;
    std::vector<int> scopes;
  };
  // Each case lists the input values, then the roles, then the granular scope numbers, both in
  // order of first appearance. An empty value list defaults to read and write, while a lone comma
  // gives neither roles nor scopes.
  const std::vector<Case> cases = {
      {{}, {ToolClass::Read, ToolClass::Write}, {}},
      {{"READ, Execute"}, {ToolClass::Read, ToolClass::Execute}, {}},
      {{"read,read,write"}, {ToolClass::Read, ToolClass::Write}, {}},
      {{"jobs:read,JOBS:READ"}, {}, {0}},
      {{"admin", "desktop:read,jobs:retry"}, {ToolClass::Admin}, {12, 3}},
      {{","}, {}, {}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_client_scopes(c.values);
    ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
    EXPECT_EQ(parsed->classes, c.classes);
    EXPECT_EQ(indexes(parsed->scopes), c.scopes);
  }
  for (const auto& [value, piece] : std::vector<std::pair<std::string, std::string>>{
           {"read, bogus", " bogus"}, {"broker", "broker"}, {"prompt ", "prompt "}}) {
    EXPECT_EQ(parse_client_scopes({value}).error().to_string(),
              "unknown scope " + piece +
                  "; expected read, write, approve, admin, execute or a granular scope such as jobs:read");
  }
}

TEST(ClientScopes, RolesExpandThroughTheirGroups) {
  const std::vector<ToolClass> read_write = {ToolClass::Read, ToolClass::Write};
  // Roles expand through their groups and come back sorted: read and write give the read group
  // plus jobs:handoff (4) and desktop:write (13).
  EXPECT_EQ(indexes(expand_role_scopes(read_write, {})), (std::vector<int>{0, 4, 5, 6, 7, 9, 12, 13}));
  const std::vector<ToolClass> admin_twice = {ToolClass::Admin, ToolClass::Admin};
  // A repeated role adds nothing, and admin expands to the single scope 11.
  EXPECT_EQ(indexes(expand_role_scopes(admin_twice, {})), std::vector<int>{11});
  // The broker client's roles expand to no granular scope at all.
  EXPECT_EQ(indexes(expand_role_scopes(broker_client_scopes().classes, {})), std::vector<int>{});
  const std::vector<ToolClass> read = {ToolClass::Read};
  const std::vector<Scope> extra = {Scope::DesktopRead, Scope::ProvidersManage};
  // Extra scopes merge into the sorted expansion: desktop:read is already in the read group, and
  // providers:manage (10) is added.
  EXPECT_EQ(indexes(expand_role_scopes(read, extra)), (std::vector<int>{0, 5, 6, 7, 9, 10, 12}));
  // broker names no bundle. A bundle name is trimmed and case-folded, and the write bundle lists
  // desktop:write before jobs:handoff.
  EXPECT_FALSE(scope_bundle("broker").has_value());
  EXPECT_EQ(indexes(*scope_bundle(" Write ")), (std::vector<int>{13, 4}));
}

}  // namespace
}  // namespace qh::test
