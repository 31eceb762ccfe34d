/*
 * Checks how the Quillhart data directory, the home-directory fallback and the environment readers
 * resolve, using tables of cases. Each case sets HOME and QUILLHART_HOME through test::ScopedEnv
 * objects declared inside the loop, so the values apply to one iteration. It then requires
 * quillhart_home_dir and quillhart_home_dir_expanded to return the same path. The Env tests pin
 * down how env_raw, env_utf8, env_nonempty and expand_tilde treat bytes that are not UTF-8, empty
 * values and unset variables.
 */
#include "core/data_home.h"

#include <gtest/gtest.h>

#include "core/env.h"
#include "core/files.h"
#include "support/scoped_env.h"

namespace fs = std::filesystem;

namespace qh {
namespace {

TEST(DataHome, BothOperationsAgree) {
  struct DataHomeCase {
    std::optional<std::string> home;
    std::optional<std::string> qh_home;
    const char* expected;
  };
  // With HOME unset the home counts as "/", which gives "/.quillhart". An empty HOME gives the
  // relative ".quillhart". Only a bare "~" or a "~/" prefix is expanded, so "~other/x" stays as
  // written. Bytes that are not UTF-8 pass through unchanged.
  const DataHomeCase cases[] = {
      {"/home/dev", std::nullopt, "/home/dev/.quillhart"},
      {std::nullopt, std::nullopt, "/.quillhart"},
      {"/home/dev", "~/agent-data", "/home/dev/agent-data"},
      {"/home/dev", "~", "/home/dev"},
      {"/home/dev", "~/", "/home/dev"},
      {"/home/dev", "~other/x", "~other/x"},
      {"/home/dev", "/srv/qh", "/srv/qh"},
      {"/home/dev", "rel/qh", "rel/qh"},
      // Empty counts as unset: state never lands in the working directory.
      {"/home/dev", "", "/home/dev/.quillhart"},
      {"", std::nullopt, ".quillhart"},
      {"/home/dev", "/srv/\xFF", "/srv/\xFF"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv home("HOME", c.home);
    test::ScopedEnv qh_home("QUILLHART_HOME", c.qh_home);
    EXPECT_EQ(quillhart_home_dir(), fs::path(c.expected)) << c.qh_home.value_or("<unset>");
    EXPECT_EQ(quillhart_home_dir_expanded(), fs::path(c.expected)) << c.qh_home.value_or("<unset>");
  }
}

// An unset HOME falls back to "/", but an empty HOME is returned as an empty path rather than
// replaced.
TEST(DataHome, HomeDirOrRoot) {
  {
    test::ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(home_dir_or_root(), fs::path("/"));
  }
  test::ScopedEnv home("HOME", "");
  EXPECT_EQ(home_dir_or_root(), fs::path(""));
}

TEST(Env, ReadsRawUtf8AndNonEmpty) {
  test::ScopedEnv a("QH_TEST_BYTES", "\xFF");
  test::ScopedEnv b("QH_TEST_EMPTY", "");
  test::ScopedEnv c("QH_TEST_UNSET", std::nullopt);
  EXPECT_EQ(env_raw("QH_TEST_BYTES"), "\xFF");
  // The byte 0xFF is not valid UTF-8, so env_utf8 gives nullopt while env_raw returns the byte.
  // env_nonempty also keeps it, because it only rejects empty values.
  EXPECT_EQ(env_utf8("QH_TEST_BYTES"), std::nullopt);
  EXPECT_EQ(env_raw("QH_TEST_EMPTY"), "");
  EXPECT_EQ(env_utf8("QH_TEST_EMPTY"), "");
  EXPECT_EQ(env_nonempty("QH_TEST_EMPTY"), std::nullopt);
  EXPECT_EQ(env_raw("QH_TEST_UNSET"), std::nullopt);
  EXPECT_EQ(env_nonempty("QH_TEST_BYTES"), "\xFF");
}

TEST(Env, ExpandTildeFromVariable) {
  struct DataHomeCase {
    std::optional<std::string> home;
    std::optional<std::string> value;
    const char* expected;
  };
  // expand_tilde returns the default only when the variable is unset. An empty value gives an
  // empty path, unlike QUILLHART_HOME above, where empty counts as unset. With HOME set to "",
  // "~/x" becomes the relative "x".
  const DataHomeCase cases[] = {
      {"/h", std::nullopt, "/default"},
      {"/h", "~", "/h"},
      {"/h", "~/x", "/h/x"},
      {std::nullopt, "~/x", "/x"},
      {"/h", "~x", "~x"},
      {"/h", "", ""},
      {"", "~/x", "x"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv home("HOME", c.home);
    test::ScopedEnv var("QH_TEST_DIR", c.value);
    EXPECT_EQ(expand_tilde("QH_TEST_DIR", "/default"), fs::path(c.expected))
        << c.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace qh
