/*
 * Tests how an installed copy of the program is located, named and replaced. The Installed fixture
 * builds a fake installation in a temporary directory: one executable per version under
 * root/versions, HOME pointed into the temporary directory, and the default command link aimed at
 * the active version. locate_install checks a running executable and the link against that layout,
 * current_version_name reads the version from the link target, and install_version moves a new
 * executable in, repoints the link, records current and previous and prunes old version
 * directories.
 */
#include "update/install_layout.h"

#include <gtest/gtest.h>

#include <set>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

// An installation as install.sh leaves it: versions/<v>/quillhart for each
// version, the command link at the default place pointing at `active`.
struct Installed {
  // Declared first because home, root and link are all built from it, and members are initialized
  // in declaration order.
  test::TempDir tmp;
  // Overriding HOME for the fixture's lifetime puts the default link location inside the temporary
  // directory.
  test::ScopedEnv home{"HOME", (tmp / "home").string()};
  fs::path root = tmp / "root";
  fs::path link = tmp / "home/.local/bin/quillhart";

  // active must name one of versions, or the link is created dangling.
  explicit Installed(std::initializer_list<const char*> versions, const char* active = "0.8.0") {
    for (const char* v : versions) add_version(v);
    fs::create_directories(link.parent_path());
    fs::create_symlink(root / "versions" / active / "quillhart", link);
  }
  fs::path add_version(const std::string& v) const {
    const fs::path exe = tmp.write("root/versions/" + v + "/quillhart", "#!/bin/sh\n");
    // Owner read, write and execute, others read and execute, so the stub can be run as a program.
    fs::permissions(exe, static_cast<fs::perms>(0755));
    return exe;
  }
  fs::path exe(const std::string& v) const { return root / "versions" / v / "quillhart"; }
  InstallLayout layout() const { return InstallLayout{root, link}; }
  std::set<std::string> versions() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(root / "versions")) names.insert(e.path().filename().string());
    return names;
  }
};

// An unset variable falls back to .local/share under HOME, a leading tilde is expanded against
// HOME, and an absolute value is used as it is.
TEST(InstallLayout, RootComesFromTheVariableOrTheHomeDirectory) {
  test::ScopedEnv home("HOME", "/home/u");
  {
    test::ScopedEnv root("QUILLHART_INSTALL_ROOT", std::nullopt);
    EXPECT_EQ(install_root_dir(), fs::path("/home/u/.local/share/quillhart"));
  }
  {
    test::ScopedEnv root("QUILLHART_INSTALL_ROOT", "~/apps/qh");
    EXPECT_EQ(install_root_dir(), fs::path("/home/u/apps/qh"));
  }
  {
    test::ScopedEnv root("QUILLHART_INSTALL_ROOT", "/opt/qh");
    EXPECT_EQ(install_root_dir(), fs::path("/opt/qh"));
  }
}

TEST(InstallLayout, LocateChecksTheProgramAndTheLink) {
  struct Case {
    const char* name;
    void (*arrange)(Installed&);
    std::string want;  // "" for success; "{link}", "{versions}", "{exe}" stand for the paths
  };
  const char* const kNotInstalled =
      "{exe} was not installed by install.sh, so `quillhart update` cannot replace it. Update it the way you "
      "installed it (your package manager or your build), or reinstall with install.sh from https://quillhart.dev";
  const Case cases[] = {
      {"as installed", [](Installed&) {}, ""},
      {"no versions directory", [](Installed& i) { fs::rename(i.root / "versions", i.root / "moved"); },
       kNotInstalled},
      {"a regular file at the link",
       [](Installed& i) {
         fs::remove(i.link);
         i.tmp.write("home/.local/bin/quillhart", "x");
       },
       "{link} is not the symlink install.sh creates: Invalid argument"},
      {"a dangling link",
       [](Installed& i) {
         fs::remove(i.link);
         fs::create_symlink(i.root / "versions/0.9.9/quillhart", i.link);
       },
       "{link} points at a missing file: No such file or directory"},
      {"a link into another directory",
       [](Installed& i) {
         fs::remove(i.link);
         fs::create_symlink(i.tmp.write("elsewhere/quillhart", "x"), i.link);
       },
       "{link} points outside {versions}; reinstall with install.sh"},
  };
  // Each case gets a fresh installation with 0.8.0 active, breaks one thing, then locates from
  // 0.8.0's executable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installed i({"0.8.0"});
    c.arrange(i);
    auto layout = locate_install(i.root, i.exe("0.8.0"));
    if (c.want.empty()) {
      ASSERT_TRUE(layout.ok()) << layout.error().to_string();
      EXPECT_EQ(layout->root, i.root);
      EXPECT_EQ(layout->link, i.link);
      continue;
    }
    ASSERT_FALSE(layout.ok());
    std::string want = c.want;
    // Each placeholder is replaced once, at its first occurrence; no expected message uses one
    // twice.
    for (const auto& [key, value] : {std::pair<std::string, fs::path>{"{link}", i.link},
                                     {"{versions}", i.root / "versions"},
                                     {"{exe}", i.exe("0.8.0")}}) {
      if (const size_t at = want.find(key); at != std::string::npos) want.replace(at, key.size(), value.string());
    }
    EXPECT_EQ(layout.error().to_string(), want);
  }
}

TEST(InstallLayout, LocateRefusesAProgramOutsideTheVersions) {
  Installed i({"0.8.0"});
  const fs::path other = i.tmp.write("build/quillhart", "x");
  auto layout = locate_install(i.root, other);
  ASSERT_FALSE(layout.ok());
  EXPECT_EQ(layout.error().to_string().rfind(other.string() + " was not installed by install.sh, so `quillhart "
                                                              "update` cannot replace it.",
                                             0),
            0u);
}

// A root/link file overrides the default link location; its content is trimmed of surrounding
// whitespace, and a relative path such as "bin/qh" is ignored so the default link applies again.
TEST(InstallLayout, TheLinkFileMovesTheLinkWhenItHoldsAnAbsolutePath) {
  Installed i({"0.8.0"});
  const fs::path moved = i.tmp / "bin/qh";
  fs::create_directories(moved.parent_path());
  fs::create_symlink(i.exe("0.8.0"), moved);
  i.tmp.write("root/link", "  " + moved.string() + "  \n");
  EXPECT_EQ(command_link_path(i.root), moved);
  auto layout = locate_install(i.root, i.exe("0.8.0"));
  ASSERT_TRUE(layout.ok()) << layout.error().to_string();
  EXPECT_EQ(layout->link, moved);

  i.tmp.write("root/link", "bin/qh\n");
  EXPECT_EQ(command_link_path(i.root), i.link);
}

// Only a directory named like 0.8.0 or the word legacy yields a name; a hidden name, another word,
// a two-part number, or a link whose target was removed yields none.
TEST(InstallLayout, CurrentVersionNameIsTheDirectoryTheLinkLeadsInto) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"0.8.0", "0.8.0"},
      {"legacy", "legacy"},
      {".0.9.0.123", std::nullopt},
      {"nightly", std::nullopt},
      {"0.9", std::nullopt},
  };
  for (const auto& [dir, want] : cases) {
    SCOPED_TRACE(dir);
    Installed i({"0.8.0", dir}, dir);
    EXPECT_EQ(current_version_name(i.layout()), want);
  }
  Installed dangling({"0.8.0"});
  fs::remove_all(dangling.root / "versions/0.8.0");
  EXPECT_EQ(current_version_name(dangling.layout()), std::nullopt);
}

// Before: 0.7.0 is previous and 0.8.0 current. After installing 0.9.0, 0.8.0 becomes previous,
// 0.7.0 is pruned, the hidden work directory and the plain file stay, and the new executable is
// moved rather than copied, so its source is gone.
TEST(InstallVersion, InstallsBesideThePreviousAndPrunesTheRest) {
  Installed i({"0.7.0", "0.8.0"});
  i.tmp.write("root/previous", "0.7.0\n");
  i.tmp.write("root/versions/.update-1/keep", "x");  // hidden work stays
  i.tmp.write("root/versions/notes.txt", "x");       // files stay
  const fs::path fresh = i.tmp.write("root/versions/.update-1/x/quillhart", "new");

  auto outcome = install_version(i.layout(), Version{0, 9, 0}, fresh);
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  EXPECT_EQ(outcome->previous, "0.8.0");
  EXPECT_FALSE(outcome->prune_error.has_value());
  EXPECT_EQ(i.versions(), (std::set<std::string>{"0.8.0", "0.9.0", ".update-1", "notes.txt"}));
  EXPECT_EQ(fs::read_symlink(i.link), i.root / "versions/0.9.0/quillhart");
  EXPECT_EQ(test::read_all(i.exe("0.9.0")), "new");
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(test::read_all(i.root / "current"), "0.9.0\n");
  EXPECT_EQ(test::read_all(i.root / "previous"), "0.8.0\n");
}

// Installing the active version fails before any change: the old executable, the new file and the
// absence of a current file all remain.
TEST(InstallVersion, TheCurrentVersionIsNotInstalledAgain) {
  Installed i({"0.8.0"});
  const fs::path fresh = i.tmp.write("new/quillhart", "new");
  auto outcome = install_version(i.layout(), Version{0, 8, 0}, fresh);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().to_string(), "quillhart 0.8.0 is already the current version");
  EXPECT_EQ(test::read_all(i.exe("0.8.0")), "#!/bin/sh\n");
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(i.root / "current"));
}

// A legacy current directory becomes previous; a current directory with no version name leaves
// outcome.previous empty and the previous file at 0.7.0, yet the 0.7.0 directory is still pruned.
TEST(InstallVersion, LegacyIsKeptAsPreviousAndAnUnnamedOneLeavesPreviousAlone) {
  {
    Installed i({"legacy"}, "legacy");
    auto outcome = install_version(i.layout(), Version{0, 9, 0}, i.tmp.write("new/quillhart", "new"));
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    EXPECT_EQ(outcome->previous, "legacy");
    EXPECT_EQ(test::read_all(i.root / "previous"), "legacy\n");
    EXPECT_EQ(i.versions(), (std::set<std::string>{"0.9.0", "legacy"}));
  }
  {
    Installed i({"0.7.0", ".0.8.0.99"}, ".0.8.0.99");
    i.tmp.write("root/previous", "0.7.0\n");
    auto outcome = install_version(i.layout(), Version{0, 9, 0}, i.tmp.write("new/quillhart", "new"));
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    EXPECT_EQ(outcome->previous, std::nullopt);
    EXPECT_EQ(test::read_all(i.root / "previous"), "0.7.0\n");
    EXPECT_EQ(i.versions(), (std::set<std::string>{"0.9.0", ".0.8.0.99"}));
  }
}

// A bare file name has an empty parent path, so there is no directory in which to create the
// replacement link.
TEST(ReplaceSymlink, NeedsAParentDirectory) {
  auto replaced = replace_symlink("quillhart", "/x");
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error().to_string(), "the quillhart link has no parent directory");
}

}  // namespace
}  // namespace qh
