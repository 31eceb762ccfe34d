/*
 * Checks how the desktop app is found: the folders to search, the first bundle in them, and the
 * program named by QUILLHART_DESKTOP_BIN. Each ScopedEnv sets or unsets its variable for its own
 * scope, so every block sees its own environment.
 */
#include "open/open_command.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

TEST(DesktopAppDirs, TheVariableReplacesTheDefaults) {
  {
    // The value splits at colons and empty pieces are dropped, so "::/opt/apps:" leaves one
    // folder.
    test::ScopedEnv dirs("QUILLHART_DESKTOP_APP_DIRS", "::/opt/apps:");
    EXPECT_EQ(desktop_app_dirs(), (std::vector<fs::path>{"/opt/apps"}));
  }
  {
    test::ScopedEnv dirs("QUILLHART_DESKTOP_APP_DIRS", "~/apps:/b");
    EXPECT_EQ(desktop_app_dirs(), (std::vector<fs::path>{"~/apps", "/b"}));  // no "~" expansion
  }
  {
    // A variable that is set but empty means no folders, not the defaults.
    test::ScopedEnv dirs("QUILLHART_DESKTOP_APP_DIRS", "");
    EXPECT_TRUE(desktop_app_dirs().empty());
  }
  test::ScopedEnv dirs("QUILLHART_DESKTOP_APP_DIRS", std::nullopt);
  {
    test::ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(desktop_app_dirs(), (std::vector<fs::path>{"/Applications", "/home/u/Applications"}));
  }
  test::ScopedEnv home("HOME", std::nullopt);
  // Without HOME the second default comes out as /Applications too, so the list holds it twice.
  EXPECT_EQ(desktop_app_dirs(), (std::vector<fs::path>{"/Applications", "/Applications"}));
}

TEST(FindDesktopBundle, FirstDirectoryHoldingABundleDirectory) {
  test::TempDir tmp;
  tmp.write("a/Quillhart.app", "a file is no bundle");
  fs::create_directories(tmp / "real/Quillhart.app");
  fs::create_directories(tmp / "b");
  fs::create_directory_symlink(tmp / "real/Quillhart.app", tmp / "b/Quillhart.app");
  fs::create_directories(tmp / "c/Quillhart.app");
  // The missing folder is passed over, a holds only a plain file, and b's link to a folder counts
  // as a bundle, so b wins before c.
  EXPECT_EQ(find_desktop_bundle({tmp / "missing", tmp / "a", tmp / "b", tmp / "c"}), tmp / "b/Quillhart.app");
  EXPECT_EQ(find_desktop_bundle({tmp / "a"}), std::nullopt);
  EXPECT_EQ(find_desktop_bundle({}), std::nullopt);
}

TEST(DesktopBinOverride, TrimmedExpandedAndBlankMeansUnset) {
  test::ScopedEnv home("HOME", "/home/u");
  struct OpenCommandCase {
    std::optional<std::string> value;
    std::optional<fs::path> program;
  };
  // Unset, empty and blank values, and one with a 0xFF byte, give no override; other values are
  // trimmed, a leading ~ takes HOME, and a bare name is kept as it is.
  const OpenCommandCase cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   \t", std::nullopt},
      {"\xFF/app", std::nullopt},
      {"  /opt/app \n", fs::path("/opt/app")},
      {"~/build/app", fs::path("/home/u/build/app")},
      {"quillhart-desktop", fs::path("quillhart-desktop")},
  };
  for (const auto& c : cases) {
    test::ScopedEnv bin("QUILLHART_DESKTOP_BIN", c.value);
    EXPECT_EQ(desktop_bin_override(), c.program) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace qh
