/*
 * Tests the JSON record of an installed service: write_service_record stores it as
 * service/mcp-serve.json under the given directory with a fixed key order and mode 0600, and
 * read_service_record gives back an equal record. A missing file reads as none.
 * service_record_from_json rejects bad texts with a single top message naming the path, and keeps
 * the parse error beneath it in the chain.
 */
#include "service/service_record.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace qh {
namespace {

// schema_version and what are never set here, yet the file holds 1 and "mcp-serve", so those
// values come from the type's defaults or from the writer.
ServiceRecord sample_record() {
  ServiceRecord r;
  r.bind = parse_socket_address("[::1]:8090").value();
  r.at_login = true;
  r.manager = "systemd";
  r.unit = "/home/a/.config/systemd/user/quillhart-mcp.service";
  r.exe = "/home/a/.local/bin/quillhart";
  r.installed_at = "2026-12-13T14:22:16Z";
  return r;
}

TEST(ServiceRecord, WrittenPrettyInDeclaredOrderAndReadBack) {
  test::TempDir dir;
  ASSERT_TRUE(write_service_record(dir.path(), sample_record()).ok());
  const std::filesystem::path path = dir / "service/mcp-serve.json";
  // Keys are indented by two spaces, the bind is written in its bracketed text form and the file
  // ends with a newline.
  EXPECT_EQ(test::read_all(path),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"what\": \"mcp-serve\",\n"
            "  \"bind\": \"[::1]:8090\",\n"
            "  \"at_login\": true,\n"
            "  \"manager\": \"systemd\",\n"
            "  \"unit\": \"/home/a/.config/systemd/user/quillhart-mcp.service\",\n"
            "  \"exe\": \"/home/a/.local/bin/quillhart\",\n"
            "  \"installed_at\": \"2026-12-13T14:22:16Z\"\n"
            "}\n");
  EXPECT_EQ(test::file_mode(path), 0600u);
  auto read = read_service_record(dir.path());
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, sample_record());
}

TEST(ServiceRecord, AbsentFileReadsAsNone) {
  test::TempDir dir;
  auto read = read_service_record(dir.path());
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read->has_value());
}

// The reader accepts unknown keys such as "extra" and any schema_version, and reports the version
// it read, for example 7. It rejects a wrong what, a missing installed_at, a host-name bind, a
// string at_login, a repeated key, text after the object and a non-object.
TEST(ServiceRecord, ReaderEdgeCases) {
  const std::string full =
      R"({"schema_version": 7, "what": "mcp-serve", "bind": "127.0.0.2:9000", "at_login": false, )"
      R"("manager": "launchd", "unit": "/u", "exe": "/e", "installed_at": "t", "extra": [1]})";
  auto ok = service_record_from_json(full, "/r.json");
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(ok->schema_version, 7u);
  EXPECT_EQ(ok->bind.to_string(), "127.0.0.2:9000");

  const struct {
    std::string text;
  } bad[] = {
      {R"({"schema_version": 1, "what": "other", "bind": "127.0.0.1:1", "at_login": false, "manager": "m", "unit": "/u", "exe": "/e", "installed_at": "t"})"},
      {R"({"schema_version": 1, "what": "mcp-serve", "bind": "127.0.0.1:1", "at_login": false, "manager": "m", "unit": "/u", "exe": "/e"})"},
      {R"({"schema_version": 1, "what": "mcp-serve", "bind": "localhost:1", "at_login": false, "manager": "m", "unit": "/u", "exe": "/e", "installed_at": "t"})"},
      {R"({"schema_version": 1, "what": "mcp-serve", "bind": "127.0.0.1:1", "at_login": "no", "manager": "m", "unit": "/u", "exe": "/e", "installed_at": "t"})"},
      {R"({"schema_version": 1, "schema_version": 1, "what": "mcp-serve", "bind": "127.0.0.1:1", "at_login": false, "manager": "m", "unit": "/u", "exe": "/e", "installed_at": "t"})"},
      {R"({"schema_version": 1, "what": "mcp-serve", "bind": "127.0.0.1:1", "at_login": false, "manager": "m", "unit": "/u", "exe": "/e", "installed_at": "t"} x)"},
      {"[]"},
  };
  for (const auto& c : bad) {
    auto r = service_record_from_json(c.text, "/d/service/mcp-serve.json");
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), "/d/service/mcp-serve.json is not a service record") << c.text;
    EXPECT_GT(r.error().chain().size(), 1u) << "the parse error is kept as the cause";
  }
}

// An unparsable file is "not a service record". A directory at the path fails earlier with "cannot
// read".
TEST(ServiceRecord, UnreadableOrInvalidFileFails) {
  test::TempDir dir;
  dir.write("service/mcp-serve.json", "{");
  auto broken = read_service_record(dir.path());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), (dir / "service/mcp-serve.json").string() + " is not a service record");
  std::filesystem::remove(dir / "service/mcp-serve.json");
  std::filesystem::create_directory(dir / "service/mcp-serve.json");
  auto unreadable = read_service_record(dir.path());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message(), "cannot read " + (dir / "service/mcp-serve.json").string());
}

// A byte that is not valid UTF-8 in exe fails the write, and no file is left behind.
TEST(ServiceRecord, PathsThatAreNotUtf8CannotBeWritten) {
  test::TempDir dir;
  ServiceRecord r = sample_record();
  r.exe = std::string("/opt/\xff/quillhart");
  EXPECT_EQ(write_service_record(dir.path(), r).error().to_string(), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(std::filesystem::exists(dir / "service/mcp-serve.json"));
}

}  // namespace
}  // namespace qh
