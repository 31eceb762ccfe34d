/*
 * Tests the readers for release metadata: the small latest pointer that names a version and its
 * manifest, the release manifest with its list of artifacts, and SHA256SUMS text. Each reader
 * returns a result whose error text the cases match by substring or prefix. Unknown members are
 * ignored at every level, while repeated, missing and mistyped ones are refused, and a manifest
 * survives being written and read again.
 */
#include "update/release_records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qh {
namespace {

// 64 hex characters, the length of a SHA-256 digest written in hex.
const std::string kDigest = std::string(64, 'c');

// The pointer's channel is optional: absent and null both read as empty, and unknown keys such as
// notes are skipped.
TEST(ReleaseRecords, LatestPointerTakesUnknownKeysAndAnAbsentChannel) {
  auto p = latest_pointer_from_json(
      R"({"manifest":"/releases/0.9.0/release.json","version":"0.9.0","schema_version":1,"notes":"x"})");
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_EQ(p->schema_version, 1u);
  EXPECT_EQ(p->version, "0.9.0");
  EXPECT_EQ(p->channel, std::nullopt);
  EXPECT_EQ(p->manifest, "/releases/0.9.0/release.json");
  auto with_null = latest_pointer_from_json(R"({"schema_version":1,"version":"1.0.0","channel":null,"manifest":"m"})");
  ASSERT_TRUE(with_null.ok());
  EXPECT_EQ(with_null->channel, std::nullopt);
  auto beta = latest_pointer_from_json(R"({"schema_version":1,"version":"1.0.0","channel":"beta","manifest":"m"})");
  ASSERT_TRUE(beta.ok());
  EXPECT_EQ(beta->channel, "beta");
}

TEST(ReleaseRecords, EachRecordRefusesRepeatedMissingAndMistypedMembers) {
  const nlohmann::json artifact = {{"target", "t"}, {"file", "f"}, {"sha256", kDigest}, {"size", 10}};
  const nlohmann::json manifest = {{"schema_version", 1}, {"name", "quillhart"}, {"version", "0.9.0"},
                                   {"channel", "stable"}, {"commit", "abc"},     {"created_at", "2026-05-01"},
                                   {"artifacts", {artifact}}};
  const nlohmann::json pointer = {{"schema_version", 1}, {"version", "0.9.0"}, {"manifest", "/m"}};
  struct Case {
    const char* name;
    std::string text;
    bool manifest;  // which reader
    std::string error;
  };
  // Both helpers take the json by value, so each case starts from the unchanged base object.
  auto without = [](nlohmann::json j, const char* key) {
    j.erase(key);
    return j.dump();
  };
  auto with = [](nlohmann::json j, const char* key, nlohmann::json v) {
    j[key] = std::move(v);
    return j.dump();
  };
  nlohmann::json bad_artifact = manifest;
  bad_artifact["artifacts"][0].erase("size");
  nlohmann::json negative_size = manifest;
  negative_size["artifacts"][0]["size"] = -1;
  // Unlike the pointer's channel, the manifest's channel may not be null.
  const Case cases[] = {
      {"pointer repeated key", R"({"schema_version":1,"version":"0.9.0","version":"1.0.0","manifest":"/m"})", false,
       "duplicate field `version`"},
      {"pointer without version", without(pointer, "version"), false, "missing field `version`"},
      {"pointer without manifest", without(pointer, "manifest"), false, "missing field `manifest`"},
      {"pointer schema as text", with(pointer, "schema_version", "1"), false, "invalid type"},
      {"pointer with trailing text", pointer.dump() + " x", false, "trailing"},
      {"pointer not an object", "[]", false, "invalid type"},
      {"manifest without commit", without(manifest, "commit"), true, "missing field `commit`"},
      {"manifest channel null", with(manifest, "channel", nullptr), true, "invalid type"},
      {"manifest artifacts not a list", with(manifest, "artifacts", "x"), true, "invalid type"},
      {"artifact without size", bad_artifact.dump(), true, "missing field `size`"},
      {"artifact negative size", negative_size.dump(), true, "invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // On success the error becomes the marker "<read>", which contains none of the expected
    // fragments, so a record that should fail but reads makes the check fail.
    const std::string error = c.manifest ? (release_manifest_from_json(c.text).ok()
                                                ? std::string("<read>")
                                                : release_manifest_from_json(c.text).error().to_string())
                                         : (latest_pointer_from_json(c.text).ok()
                                                ? std::string("<read>")
                                                : latest_pointer_from_json(c.text).error().to_string());
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  // Extra members at the top level and inside an artifact are ignored, and writing then reading
  // the manifest keeps the digest.
  nlohmann::json extra = manifest;
  extra["signature"] = "ignored";
  extra["artifacts"][0]["url"] = "ignored";
  auto read = release_manifest_from_json(extra.dump());
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  ASSERT_EQ(read->artifacts.size(), 1u);
  EXPECT_EQ(read->artifacts[0].size, 10u);
  EXPECT_EQ(release_manifest_from_json(release_manifest_to_json(*read))->artifacts[0].sha256, kDigest);
}

// A valid line is a 64-character lowercase hex digest, then two spaces or a space and an asterisk,
// then a name with no slash, space or leading dot; CRLF endings and blank or space-only lines are
// skipped.
TEST(ParseSha256Sums, LinesOfDigestSeparatorAndPlainName) {
  const std::string a = std::string(64, 'a');
  const std::string b = std::string(63, 'b') + "0";
  struct Case {
    std::string text;
    std::optional<std::vector<std::pair<std::string, std::string>>> want;
    std::string error;
  };
  const Case cases[] = {
      {a + "  quillhart-0.9.0-x.tar.gz\n", {{{"quillhart-0.9.0-x.tar.gz", a}}}, ""},
      {a + " *bin.tgz\r\n\n   \n" + b + "  other_1.txt", {{{"bin.tgz", a}, {"other_1.txt", b}}}, ""},
      {"", {{}}, ""},
      {a + " one-blank.tar.gz\n", std::nullopt, "malformed SHA256SUMS line " + a + " one-blank.tar.gz"},
      {std::string(64, 'A') + "  upper.tar.gz\n", std::nullopt, "malformed SHA256SUMS line "},
      {a.substr(1) + "  short.tar.gz\n", std::nullopt, "malformed SHA256SUMS line "},
      {a + "  \n", std::nullopt, "malformed SHA256SUMS line "},
      {a + "  .hidden\n", std::nullopt, "malformed SHA256SUMS line "},
      {a + "  dir/file\n", std::nullopt, "malformed SHA256SUMS line "},
      {a + "  name with space\n", std::nullopt, "malformed SHA256SUMS line "},
      {a + "\tx.tar.gz\n", std::nullopt, "malformed SHA256SUMS line "},
      {a + "  x.tar.gz\n" + b + " *x.tar.gz\n", std::nullopt, "SHA256SUMS lists x.tar.gz twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto sums = parse_sha256sums(c.text);
    if (c.want) {
      ASSERT_TRUE(sums.ok()) << sums.error().to_string();
      EXPECT_EQ(sums->size(), c.want->size());
      // The result is checked by size and by looking up each name, so the order of lines is not
      // tested.
      for (const auto& [name, digest] : *c.want) EXPECT_EQ(sha256sums_lookup(*sums, name), digest) << name;
    } else {
      ASSERT_FALSE(sums.ok());
      EXPECT_EQ(sums.error().to_string().rfind(c.error, 0), 0u) << sums.error().to_string();
    }
  }
  // Lookup compares names exactly, so an upper-case X does not match x.
  auto sums = parse_sha256sums(a + "  X.tar.gz\n");
  ASSERT_TRUE(sums.ok());
  EXPECT_EQ(sha256sums_lookup(*sums, "x.tar.gz"), std::nullopt);
}

}  // namespace
}  // namespace qh
