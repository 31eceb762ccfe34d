#include "update/release_source.h"

#include <gtest/gtest.h>

#include "support/loopback_http.h"
#include "support/release_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

TEST(ResolveReleaseSource, FirstPresentCandidateAndItsRules) {
  const char* const kHttps = "URL must use HTTPS outside loopback; use HTTPS or a localhost SSH tunnel";
  const char* const kCredentials = "URL must not embed credentials; use the configured environment variable";
  struct Case {
    std::optional<std::string> flag;
    std::optional<std::string> update_url;
    std::optional<std::string> install_url;
    std::string want;  // the base, or the error
    bool ok;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "https://quillhart.dev", true},
      {"https://r.example/qh//", "https://env.example", std::nullopt, "https://r.example/qh", true},
      {" ", "https://env.example", "https://install.example", "https://quillhart.dev", true},
      {std::nullopt, "https://env.example/", "https://install.example", "https://env.example", true},
      {std::nullopt, std::nullopt, "https://install.example", "https://install.example", true},
      {std::nullopt, "", "https://install.example", "https://quillhart.dev", true},
      {"http://localhost:8080/", std::nullopt, std::nullopt, "http://localhost:8080", true},
      {"http://127.0.0.2:9/r", std::nullopt, std::nullopt, "http://127.0.0.2:9/r", true},
      {"http://[::1]:9", std::nullopt, std::nullopt, "http://[::1]:9", true},
      {"http://example.com", std::nullopt, std::nullopt,
       std::string("release source http://example.com/ is not allowed: ") + kHttps, false},
      {"https://u:p@example.com", std::nullopt, std::nullopt,
       std::string("release source https://u:p@example.com/ is not allowed: ") + kCredentials, false},
      {"https://example.com/r?x=1", std::nullopt, std::nullopt,
       "release source https://example.com/r?x=1 must not have a query or fragment", false},
      {"https://example.com/r#", std::nullopt, std::nullopt,
       "release source https://example.com/r# must not have a query or fragment", false},
      {"https://example.com/r?", std::nullopt, std::nullopt,
       "release source https://example.com/r? must not have a query or fragment", false},
      {"not a url", std::nullopt, std::nullopt, "release source not a url is not a URL: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag.value_or("<no flag>") + " | " + c.update_url.value_or("<unset>") + " | " +
                 c.install_url.value_or("<unset>"));
    test::ScopedEnv update("QUILLHART_UPDATE_URL", c.update_url);
    test::ScopedEnv install("QUILLHART_INSTALL_BASE_URL", c.install_url);
    auto base = resolve_release_source(c.flag);
    if (c.ok) {
      ASSERT_TRUE(base.ok()) << base.error().to_string();
      EXPECT_EQ(*base, c.want);
    } else {
      ASSERT_FALSE(base.ok());
      EXPECT_EQ(base.error().to_string().rfind(c.want, 0), 0u) << base.error().to_string();
    }
  }
}

TEST(ReleaseUrl, JoinsBaseAndPath) {
  auto url = release_url("https://r.example/qh///", "/releases/latest.json");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->serialize(), "https://r.example/qh/releases/latest.json");
  auto bad = release_url("https://r.example:99999", "/x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "bad release path https://r.example:99999/x");
}

// A plain loopback server answering from a route table.
struct Served {
  test::TempDir tmp;
  test::LoopbackHttpServer server;
  explicit Served(test::HttpRoute route) : server(std::move(route)) {}
  Url url(const std::string& path) const { return *parse_url(server.url(path)); }
};

TEST(DownloadReleaseFile, FetchesWithinTheLimitAndReportsHttpErrors) {
  Served s([](const std::string& target) {
    if (target == "/ok") return test::HttpReply{test::HttpReply::Kind::Bytes, test::http_response(200, "12345")};
    return test::HttpReply{test::HttpReply::Kind::Bytes, test::http_response(404, "")};
  });
  const fs::path out = s.tmp / "out";
  auto got = download_release_file(s.url("/ok"), out, 5);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(test::read_all(out), "12345");

  auto missing = download_release_file(s.url("/missing"), s.tmp / "missing", 5);
  ASSERT_FALSE(missing.ok());
  const HttpError* http = http_error_of(missing.error());
  ASSERT_NE(http, nullptr) << missing.error().to_string();
  EXPECT_EQ(http->url, s.server.url("/missing"));
  // curl says "curl: (22) The requested URL returned error: 404"; what
  // follows its first "error: " is the detail.
  EXPECT_EQ(http->detail, "404");
  EXPECT_EQ(missing.error().to_string(), s.server.url("/missing") + " answered 404");
}

TEST(DownloadReleaseFile, ABodyPastTheLimitIsRefusedWithOrWithoutALength) {
  Served s([](const std::string& target) {
    if (target == "/endless") return test::HttpReply{test::HttpReply::Kind::EndlessChunks, {}};
    return test::HttpReply{test::HttpReply::Kind::Bytes, test::http_response(200, "123456")};
  });
  // With a length, curl refuses before it writes.
  auto sized = download_release_file(s.url("/sized"), s.tmp / "sized", 5);
  ASSERT_FALSE(sized.ok());
  EXPECT_EQ(sized.error().to_string(), s.server.url("/sized") + " is larger than 5 bytes");
  // Without one, the file-size limit stops curl at the first byte too many
  // instead of letting the body run on for curl's whole time limit. (The
  // test's own, far higher limit keeps a curl without it from filling the
  // disk; the size check below still tells the two apart.)
  test::ScopedFileSizeLimit guard(64 * 1024 * 1024);
  auto endless = download_release_file(s.url("/endless"), s.tmp / "endless", 1000);
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error().to_string(), s.server.url("/endless") + " is larger than 1000 bytes");
  EXPECT_LE(fs::file_size(s.tmp / "endless"), 1001u);
}

TEST(DownloadReleaseFile, OtherFailuresNameTheUrlAndCurlsWords) {
  test::TempDir tmp;
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/x";
  auto refused = download_release_file(*parse_url(closed), tmp / "x", 10);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string().rfind("could not download " + closed + ": curl: (7) ", 0), 0u)
      << refused.error().to_string();

  test::ScopedEnv path("PATH", (tmp / "empty").string());
  auto no_curl = download_release_file(*parse_url(closed), tmp / "x", 10);
  ASSERT_FALSE(no_curl.ok());
  EXPECT_EQ(no_curl.error().to_string(), "curl is required to download releases: No such file or directory");
}

// curl prints its message again for every retry. A stand-in curl on PATH
// says exactly what a test gives it, so the repetition needs no network.
TEST(DownloadReleaseFile, CurlsMessageIsShownOnceWithItsLinesAsLines) {
  const std::string url = "http://127.0.0.1:9/x";
  const std::string resolve = "curl: (6) Could not resolve host: releases.example\n";
  const struct {
    const char* name;
    std::string err;
    int exit_code;
    std::string message;
  } cases[] = {
      {"a retried failure", resolve + resolve + resolve, 6,
       "could not download " + url + ": curl: (6) Could not resolve host: releases.example"},
      {"distinct lines stay lines, each shown safely",
       "curl: (28) Connection timed out\r\ncurl: (7) Failed\x1b[31m to connect\n\ncurl: (28) Connection timed out\n", 7,
       "could not download " + url + ": curl: (28) Connection timed out\ncurl: (7) Failed\\u{1b}[31m to connect"},
      {"a retried HTTP error status",
       "curl: (22) The requested URL returned error: 503\ncurl: (22) The requested URL returned error: 503\n", 22,
       url + " answered 503"},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    tmp.write("in/err", c.err);
    const fs::path curl = tmp.write("bin/curl", "#!/bin/sh\ncat '" + (tmp / "in/err").string() + "' >&2\nexit " +
                                                    std::to_string(c.exit_code) + "\n");
    fs::permissions(curl, fs::perms::owner_all);
    test::ScopedEnv path("PATH", (tmp / "bin").string() + ":/usr/bin:/bin");
    auto got = download_release_file(*parse_url(url), tmp / "out", 10);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().to_string(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace qh
