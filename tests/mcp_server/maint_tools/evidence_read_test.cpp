// A job's evidence as found on disk: which file a reference names, links
// anywhere below the data home refused, the streaming digest, the parse
// limit, the verified rule and the check summaries.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/hash.h"
#include "mcp_server/maint_tools/evidence_read.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr uint64_t kParseMax = 262144;

class EvidenceReadTest : public ::testing::Test {
 protected:
  fs::path home() const { return tmp_ / "home"; }
  std::optional<EvidenceRead> read(std::optional<std::string> ref, std::optional<std::string> sha = std::nullopt) {
    JobRecord job;
    job.evidence_ref = std::move(ref);
    job.evidence_sha256 = std::move(sha);
    return read_job_evidence(home(), job, kParseMax);
  }
  // "kind" of what the reference reads, or "none".
  std::string kind(const std::string& ref) {
    auto r = read(ref);
    return r ? r->kind : "none";
  }
  TempDir tmp_;
};

TEST_F(EvidenceReadTest, TheReferenceChoosesTheFile) {
  tmp_.write("home/ev/both/evidence.json", "{}");
  tmp_.write("home/ev/both/partial.json", "[]");
  tmp_.write("home/ev/partial-only/partial.json", "[]");
  tmp_.write("home/ev/file/pr-body.md", "# not json");
  fs::create_directories(home() / "ev/empty");
  struct Case {
    std::string ref;
    std::string kind;
  };
  const Case cases[] = {
      {"ev/both", "bundle"},
      {"ev/both/", "bundle"},
      {"ev//both/./", "bundle"},
      {"ev/partial-only", "partial"},
      {"ev/partial-only/partial.json", "partial"},
      {"ev/both/evidence.json", "bundle"},
      {"ev/file/pr-body.md", "bundle"},
      {"ev/empty", "none"},
      {"ev/missing", "none"},
      {"", "none"},
      {"/ev/both", "none"},
      {"ev/../ev/both", "none"},
      {"./ev/both", "none"},
      {".hidden/x", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(kind(c.ref), c.kind) << c.ref;
  EXPECT_FALSE(read(std::nullopt));
  auto md = read("ev/file/pr-body.md");
  ASSERT_TRUE(md);
  EXPECT_FALSE(md->content);
  EXPECT_EQ(md->size_bytes, 10u);
}

TEST_F(EvidenceReadTest, NoLinkAnywhereBelowTheDataHomeIsFollowed) {
  tmp_.write("outside/evidence.json", R"({"verified": true})");
  tmp_.write("home/ev/real/evidence.json", R"({"verified": true})");
  tmp_.write("home/ev/real/partial.json", "{}");
  fs::create_directories(home() / "ev/linked-file");
  fs::create_symlink(home() / "ev/real/evidence.json", home() / "ev/linked-file/evidence.json");
  fs::copy_file(home() / "ev/real/partial.json", home() / "ev/linked-file/partial.json");
  fs::create_symlink(tmp_ / "outside", home() / "ev/linked-dir");
  fs::create_symlink(tmp_ / "outside", home() / "linked-parent");
  fs::create_symlink(home() / "ev/real/evidence.json", home() / "ev/direct-link.json");
  for (const std::string ref : {"ev/linked-file", "ev/linked-file/evidence.json", "ev/linked-dir",
                                "ev/linked-dir/evidence.json", "linked-parent/evidence.json", "ev/direct-link.json"}) {
    EXPECT_EQ(kind(ref), "none") << ref;
  }
  EXPECT_EQ(kind("ev/real"), "bundle");
}

TEST_F(EvidenceReadTest, DigestParseLimitAndVerification) {
  const std::string body = R"({"verified": true, "checks": []})";
  tmp_.write("home/ev/good/evidence.json", body);
  const std::string digest = sha256_hex(body);
  struct Case {
    std::optional<std::string> recorded;
    bool matches;
  };
  for (const Case& c : {Case{digest, true}, Case{std::nullopt, false}, Case{std::string(64, 'f'), false},
                        Case{[&] { std::string up = digest; for (auto& ch : up) ch = char(std::toupper(ch)); return up; }(),
                             false}}) {
    auto r = read("ev/good", c.recorded);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->digest, digest);
    EXPECT_EQ(r->digest_matches, c.matches);
    EXPECT_EQ(r->verified, c.matches);
  }
  tmp_.write("home/ev/string/evidence.json", R"({"verified": "true"})");
  EXPECT_FALSE(read("ev/string", sha256_hex(R"({"verified": "true"})"))->verified);
  tmp_.write("home/ev/partial/partial.json", R"({"verified": true})");
  auto partial = read("ev/partial", sha256_hex(R"({"verified": true})"));
  EXPECT_TRUE(partial->digest_matches);
  EXPECT_FALSE(partial->verified);

  for (size_t size : {kParseMax, kParseMax + 1}) {
    std::string big = "[" + std::string(size - 2, ' ') + "]";
    tmp_.write("home/ev/big/evidence.json", big);
    auto r = read("ev/big");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->digest, sha256_hex(big));
    EXPECT_EQ(r->size_bytes, size);
    EXPECT_EQ(r->content.has_value(), size == kParseMax) << size;
    JobRecord job;
    EXPECT_EQ(evidence_read_json(*r, job, kParseMax)["truncated"], size != kParseMax);
  }
  tmp_.write("home/ev/bad/evidence.json", "{nope");
  auto bad = read("ev/bad");
  ASSERT_TRUE(bad);
  EXPECT_EQ(evidence_read_json(*bad, JobRecord{}, kParseMax)["truncated"], false);
  EXPECT_TRUE(bad->checks.empty());
}

TEST(EvidenceChecks, SummariesTakeExitCodesOnlyAsSignedIntegers) {
  const Json content = Json::parse(R"({"checks": [
    {"id": "unit", "observation": {"exit_code": 0, "duration_ms": 12}},
    {"id": 5, "observation": {"exit_code": 0.0}},
    {"id": "s", "observation": {"exit_code": "0"}},
    {"id": "neg", "observation": {"exit_code": -1, "duration_ms": "slow"}},
    {"id": "huge", "observation": {"exit_code": 18446744073709551615}},
    {"id": "no-observation"},
    "not an object"
  ]})");
  const Json expected = Json::parse(R"([
    {"duration_ms": 12, "exit_code": 0, "id": "unit", "passed": true},
    {"duration_ms": null, "exit_code": null, "id": 5, "passed": false},
    {"duration_ms": null, "exit_code": null, "id": "s", "passed": false},
    {"duration_ms": "slow", "exit_code": -1, "id": "neg", "passed": false},
    {"duration_ms": null, "exit_code": null, "id": "huge", "passed": false},
    {"duration_ms": null, "exit_code": null, "id": "no-observation", "passed": false},
    {"duration_ms": null, "exit_code": null, "id": null, "passed": false}
  ])");
  EXPECT_EQ(evidence_check_summaries(content), expected);
  EXPECT_EQ(evidence_check_summaries(Json::parse(R"({"checks": {"a": 1}})")), Json::array());
  EXPECT_EQ(evidence_check_summaries(Json::array()), Json::array());
}

}  // namespace
}  // namespace qh::test
