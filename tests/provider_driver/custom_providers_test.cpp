/*
 * Tests the custom provider list: loading it from JSON, validating each entry, sorting, saving,
 * and checking a connection. Saving must leave the old file intact when the write fails.
 * check_custom_provider sends one request through curl and reports the HTTP status. For the check
 * tests, a logging wrapper named curl comes first on PATH, TMPDIR points at an empty directory and
 * every proxy variable is cleared. The tests then compare what a loopback server received against
 * the arguments the wrapper logged.
 */
#include "provider_driver/custom_providers.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>

#include "support/loopback_http.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

TEST(LoadCustomProviders, MissingFileIsEmptyAndEntriesLoad) {
  test::TempDir tmp;
  // A file that does not exist is not an error and loads as an empty list.
  auto none = load_custom_providers(tmp / "providers.json");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // Entries may be objects or positional arrays of name, base_url, api_key_env and models. Unknown
  // fields are ignored, and null or absent models become an empty list.
  tmp.write("providers.json",
            R"([{"name":"a","base_url":"https://a.test","api_key_env":"A_KEY","extra":{"x":1}},)"
            R"(["b","http://localhost:1/v1","B_KEY",["m1","m2"]],)"
            R"({"name":"c","base_url":"https://c.test","api_key_env":"C","models":null}])");
  auto loaded = load_custom_providers(tmp / "providers.json");
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(*loaded, (std::vector<CustomProvider>{{"a", "https://a.test", "A_KEY", {}},
                                                  {"b", "http://localhost:1/v1", "B_KEY", {"m1", "m2"}},
                                                  {"c", "https://c.test", "C", {}}}));
}

TEST(LoadCustomProviders, RefusalsNameTheFile) {
  test::TempDir tmp;
  const fs::path file = tmp / "providers.json";
  // Every parse failure begins with "parse ", the path and ": ", so the expected texts are matched
  // as prefixes. For "[" only that prefix is checked.
  const std::string parse = "parse " + file.string() + ": ";
  // Refused inputs: a missing required field, a repeated field, a bare string entry and a
  // top-level object.
  const std::pair<const char*, std::string> cases[] = {
      {R"([{"name":"a","base_url":"u"}])", parse + "missing field `api_key_env`"},
      {R"([{"name":"a","name":"b","base_url":"u","api_key_env":"K"}])", parse + "duplicate field `name`"},
      {R"([["a","u"]])", parse + "missing field `api_key_env`"},
      {R"(["a"])", parse + "invalid type: string \"a\", expected struct CustomProvider"},
      {R"({"name":"a"})", parse + "invalid type: map, expected a sequence"},
      {"[", parse},
  };
  for (const auto& [text, prefix] : cases) {
    SCOPED_TRACE(text);
    tmp.write("providers.json", text);
    auto r = load_custom_providers(file);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string().rfind(prefix, 0), 0u) << r.error().to_string();
  }
  fs::remove(file);
  // A directory in place of the file makes reading fail, reported as "read " plus the path.
  fs::create_directory(file);
  auto dir = load_custom_providers(file);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "read " + file.string());
}

TEST(ValidateCustomProvider, UrlsAndNames) {
  const char* const kHttps = "URL must use HTTPS outside loopback; use HTTPS or a localhost SSH tunnel";
  // Each tuple holds name, base_url, api_key_env and the expected error, where null means valid.
  // Plain http is accepted only for loopback hosts such as localhost and [::1]. A hostname that
  // merely begins with a hex loopback form still counts as remote. Blank names and blank key
  // variables are refused as empty, and so are non-http schemes, relative URLs and URLs with
  // embedded credentials.
  const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
      {"local", "http://localhost:8080/v1", "K", nullptr},
      {"v6", "http://[::1]:11434/", "K", nullptr},
      {"remote", "https://api.example.com/v1", "K", nullptr},
      {"  ", "https://api.example.com", "K", "provider name cannot be empty"},
      {"p", "api.example.com/v1", "K", "invalid base_url api.example.com/v1: relative URL without a base"},
      {"p", "ftp://files.example.com/", "K", "base_url must be http(s), got scheme \"ftp\""},
      {"p", "http://api.example.com/v1", "K", kHttps},
      {"p", "http://0x7f000001.example/", "K", kHttps},
      {"p", "https://u:pw@api.example.com", "K",
       "URL must not embed credentials; use the configured environment variable"},
      {"p", "https://api.example.com", " ", "api_key_env cannot be empty"},
  };
  for (const auto& [name, url, key, message] : cases) {
    SCOPED_TRACE(url);
    auto r = validate_custom_provider({name, url, key, {}});
    if (message == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), message);
    }
  }
}

TEST(SortCustomProviders, ByNameKeepingEqualNamesInOrder) {
  // Sorting is case-sensitive, so "Beta" comes before "alpha". It is also stable, so the two alpha
  // entries keep base_url 2 before 4.
  std::vector<CustomProvider> list = {{"zeta", "1", "K", {}}, {"alpha", "2", "K", {}}, {"Beta", "3", "K", {}},
                                      {"alpha", "4", "K", {}}};
  sort_custom_providers(list);
  std::vector<std::string> order;
  for (const auto& p : list) order.push_back(p.name + p.base_url);
  EXPECT_EQ(order, (std::vector<std::string>{"Beta3", "alpha2", "alpha4", "zeta1"}));
}

TEST(SaveCustomProviders, PrettyPrivateAndReadBack) {
  test::TempDir tmp;
  const fs::path file = tmp / "home" / "providers.json";
  const std::vector<CustomProvider> list = {{"a", "https://a.test", "K", {"m"}}};
  // The "home" directory does not exist yet, so saving has to create it.
  ASSERT_TRUE(save_custom_providers(file, list).ok());
  // The output is indented by two spaces and ends with a newline. Fields are written in the order
  // name, base_url, api_key_env, models.
  EXPECT_EQ(test::read_all(file),
            "[\n  {\n    \"name\": \"a\",\n    \"base_url\": \"https://a.test\",\n    \"api_key_env\": \"K\",\n"
            "    \"models\": [\n      \"m\"\n    ]\n  }\n]\n");
  // Only the owner can read the file (0600) and the directory created for it (0700).
  EXPECT_EQ(test::file_mode(file), 0600u);
  EXPECT_EQ(test::file_mode(file.parent_path()), 0700u);
  // Reading the file back yields exactly the saved list.
  EXPECT_EQ(*load_custom_providers(file), list);
}

// A write cut short (here by a file size limit, which binds root too) must
// leave the saved list as it was, and no temporary file beside it.
TEST(SaveCustomProviders, AnInterruptedWriteKeepsTheOldFile) {
  test::TempDir tmp;
  const fs::path file = tmp / "providers.json";
  ASSERT_TRUE(save_custom_providers(file, {{"old", "https://o.test", "K", {}}}).ok());
  const std::string before = test::read_all(file);

  // SIGXFSZ is ignored so that hitting the size cap makes the write fail instead of ending the
  // process. Both the limit and the handler are restored right after the call.
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  // A 16-byte cap is smaller than the new JSON, so the write is cut short partway.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = save_custom_providers(file, {{"new", "https://n.test", "K", {"a-long-model-name"}}});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "write " + file.string());
  EXPECT_EQ(test::read_all(file), before);
  // Only providers.json remains in the directory, so no temporary file was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

// curl through a wrapper first on PATH that logs its arguments, with a
// sandbox TMPDIR and no proxy in the way.
class CheckCustomProvider : public ::testing::Test {
 protected:
  // The wrapper appends each argument on its own line to curl.log and then execs /usr/bin/curl
  // with the same arguments. The log therefore shows exactly what curl was given.
  void SetUp() override {
    fs::create_directories(tmp_ / "tmp");
    const fs::path curl = tmp_.write(
        "bin/curl", "#!/bin/sh\nprintf '%s\\n' \"$@\" >>'" + (tmp_ / "curl.log").string() + "'\nexec /usr/bin/curl \"$@\"\n");
    fs::permissions(curl, fs::perms::owner_all);
  }
  // Returns an empty string when no run has created the log yet.
  std::string log() const { return fs::exists(tmp_ / "curl.log") ? test::read_all(tmp_ / "curl.log") : ""; }
  // Reports whether the check left any file, such as a header file, in TMPDIR.
  bool tmp_empty() const { return fs::is_empty(tmp_ / "tmp"); }

  test::TempDir tmp_;
  // The wrapper directory comes first on PATH, so it shadows the real curl.
  test::ScopedEnv path_{"PATH", (tmp_ / "bin").string() + ":/usr/bin:/bin"};
  test::ScopedEnv tmpdir_{"TMPDIR", (tmp_ / "tmp").string()};
  // Each proxy variable is unset for the fixture's lifetime, so the loopback request goes out
  // directly.
  test::ScopedEnv p1_{"http_proxy", std::nullopt}, p2_{"HTTP_PROXY", std::nullopt}, p3_{"all_proxy", std::nullopt},
      p4_{"ALL_PROXY", std::nullopt}, p5_{"https_proxy", std::nullopt}, p6_{"HTTPS_PROXY", std::nullopt};
};

TEST_F(CheckCustomProvider, StatusesWithAndWithoutKey) {
  const std::string key = "sk-test-0123456789abcdef";
  test::ScopedEnv set_key("QH_TEST_PROVIDER_KEY", key);
  struct CustomProvidersCase {
    // The expected check holds message, status, reached and key_accepted. Statuses 401 and 403
    // mark the key as rejected. With no key set, key_accepted stays unset.
    int status;
    bool with_key;
    ProviderConnectionCheck want;
  } cases[] = {
      {200, true, {"HTTP 200", 200, true, true}},
      {401, true, {"HTTP 401", 401, true, false}},
      {403, true, {"HTTP 403", 403, true, false}},
      {200, false, {"HTTP 200", 200, true, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fs::remove(tmp_ / "curl.log");
    test::LoopbackHttpServer server(c.status);
    // QH_TEST_UNSET_KEY is never set by the test, so that case runs without a key.
    const CustomProvider p{"local", server.url("/v1"), c.with_key ? "QH_TEST_PROVIDER_KEY" : "QH_TEST_UNSET_KEY", {}};
    auto r = check_custom_provider(p);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, c.want);
    ASSERT_EQ(server.requests().size(), 1u);
    // The key must reach the server as a bearer header yet never appear in curl's logged
    // arguments. A "-H" argument appears only when a key is sent, and the header file it uses must
    // be gone afterwards.
    const bool sent = server.requests()[0].find("Authorization: Bearer " + key) != std::string::npos;
    EXPECT_EQ(sent, c.with_key);
    EXPECT_EQ(log().find(key), std::string::npos) << "the key reached curl's arguments";
    EXPECT_EQ(log().find("-H") != std::string::npos, c.with_key);
    EXPECT_TRUE(tmp_empty()) << "the header file was left behind";
  }
}

TEST_F(CheckCustomProvider, UnreachableEndpointsAreResultsNotErrors) {
  test::ScopedEnv set_key("QH_TEST_PROVIDER_KEY", "k");
  // Connection refused and a timeout both come back as ok results with reached false. The message
  // starts with curl's exit code, 7 for refused and 28 for the timed-out case, and key_accepted
  // stays unset.
  const CustomProvider closed{"c", "http://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/",
                              "QH_TEST_PROVIDER_KEY", {}};
  auto refused = check_custom_provider(closed);
  ASSERT_TRUE(refused.ok()) << refused.error().to_string();
  EXPECT_FALSE(refused->reached);
  EXPECT_EQ(refused->message.rfind("curl exited 7: ", 0), 0u) << refused->message;
  EXPECT_EQ(refused->key_accepted, std::nullopt);

  test::LoopbackHttpServer silent(0);
  auto hung = check_custom_provider({"s", silent.url(), "QH_TEST_PROVIDER_KEY", {}});
  ASSERT_TRUE(hung.ok()) << hung.error().to_string();
  EXPECT_FALSE(hung->reached);
  EXPECT_EQ(hung->message.rfind("curl exited 28: ", 0), 0u) << hung->message;
  EXPECT_TRUE(tmp_empty());
}

TEST_F(CheckCustomProvider, InvalidEntryAndMissingCurlAreErrors) {
  // Validation runs first, so an invalid entry is an error rather than a result.
  auto bad = check_custom_provider({"p", "http://example.com/", "K", {}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "URL must use HTTPS outside loopback; use HTTPS or a localhost SSH tunnel");
  // PATH holds only the empty tmp directory, so curl cannot be found and the check returns an
  // error.
  test::ScopedEnv no_curl("PATH", (tmp_ / "tmp").string());
  auto missing = check_custom_provider({"p", "http://localhost:1/", "K", {}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "running curl for connection check");
}

}  // namespace
}  // namespace qh
