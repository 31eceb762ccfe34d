// Enrollment's option readers: command arguments as JSON, allowed paths,
// and programs resolved to installed executables.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "maintenance/enrollment/enroll_options.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

// The shared message for every command input that is not well-formed; only an argv with no program
// gets a message of its own, as the table below shows.
constexpr std::string_view kExpected =
    "expected a JSON argv array such as '[\"python3\",\"-m\",\"pytest\",\"tests/test_bug.py\"]' (or an object with "
    "argv, cwd, timeoutSeconds); shell command lines are not accepted";

// Turns a result into its error text, or "<ok>", so that input accepted by mistake shows up as a
// mismatch in the table rather than as a call to error() on a success.
std::string error_of(const Result<RawCommand>& r) { return r.ok() ? "<ok>" : r.error().to_string(); }

// Writes a trivial shell script and gives its owner read, write and execute bits, so executable
// lookups that require an executable regular file accept it.
fs::path make_executable(const TempDir& tmp, std::string_view rel) {
  const fs::path p = tmp.write(rel, "#!/bin/sh\nexit 0\n");
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

TEST(EnrollCommand, ParsesArraysAndObjects) {
  // A bare array fills only argv; cwd and timeout_seconds stay empty.
  auto array = enroll_parse_command_json(R"(["pytest","-x"])");
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(array->argv, (std::vector<std::string>{"pytest", "-x"}));
  EXPECT_FALSE(array->cwd);
  EXPECT_FALSE(array->timeout_seconds);

  // An object may be surrounded by whitespace and may carry cwd and timeoutSeconds next to argv.
  auto object = enroll_parse_command_json(R"( {"argv":["/usr/bin/make","test"],"cwd":"app","timeoutSeconds":120} )");
  ASSERT_TRUE(object.ok());
  EXPECT_EQ(object->cwd, "app");
  EXPECT_EQ(object->timeout_seconds, 120u);

  // A JSON null for cwd or timeoutSeconds is read the same as leaving the member out.
  auto nulls = enroll_parse_command_json(R"({"argv":["make"],"cwd":null,"timeoutSeconds":null})");
  ASSERT_TRUE(nulls.ok());
  EXPECT_FALSE(nulls->cwd);
  EXPECT_FALSE(nulls->timeout_seconds);

  // Refused in order: a shell command line, empty text, a non-string element, an unknown member
  // (env), a duplicate member, an object without argv, a negative timeout, and text after the
  // array; an empty argv or an empty program name gets the program-first message instead.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"pytest -x", std::string(kExpected)},
      {"", std::string(kExpected)},
      {R"(["a", 1])", std::string(kExpected)},
      {R"({"argv":["make"],"env":{}})", std::string(kExpected)},
      {R"({"argv":["make"],"cwd":"a","cwd":"b"})", std::string(kExpected)},
      {R"({"cwd":"a"})", std::string(kExpected)},
      {R"({"argv":["make"],"timeoutSeconds":-1})", std::string(kExpected)},
      {R"(["make"] x)", std::string(kExpected)},
      {"[]", "the argv array needs a program first"},
      {R"([""])", "the argv array needs a program first"},
      {R"({"argv":[]})", "the argv array needs a program first"},
  };
  for (const auto& [text, error] : refused) EXPECT_EQ(error_of(enroll_parse_command_json(text)), error) << text;
}

TEST(EnrollCommand, AllowedPathValues) {
  // A trailing slash selects Directory and is removed from the stored path; the same name without
  // it is a File grant.
  auto dir = enroll_parse_allow_path("src/");
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, (AllowedPath{"src", AllowedPathKind::Directory}));
  auto file = enroll_parse_allow_path("src");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(*file, (AllowedPath{"src", AllowedPathKind::File}));
  // Each error repeats the option and the value ahead of the reason: glob characters, a grant of
  // the .github directory, a doubled slash, and the root path are all refused.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"src/*.py",
       "--allow-path src/*.py: globs are not accepted; name a directory with a trailing slash (src/) or an exact file"},
      {"{a,b}",
       "--allow-path {a,b}: globs are not accepted; name a directory with a trailing slash (src/) or an "
       "exact file"},
      {".github/", "--allow-path .github/: A .github directory grant would include forbidden workflows"},
      {"src//", "--allow-path src//: Paths must be canonical and repository-relative without traversal"},
      {"/", "--allow-path /: Use bounded literal repository paths, not globs or platform aliases"},
  };
  for (const auto& [value, error] : refused) {
    auto r = enroll_parse_allow_path(value);
    ASSERT_FALSE(r.ok()) << value;
    EXPECT_EQ(r.error().to_string(), error);
  }
}

TEST(EnrollCommand, PathSearchReturnsTheCanonicalDirectory) {
  TempDir tmp;
  make_executable(tmp, "real/bin/pytest");
  fs::create_directories(tmp / "links");
  // The links/bin entry is a symbolic link to the directory that holds the real executable.
  fs::create_directory_symlink(tmp / "real" / "bin", tmp / "links" / "bin");
  tmp.write("plain/pytest", "not executable");
  // The search string holds, in order, a relative entry, an empty entry, a directory whose pytest
  // is not executable, and the linked directory; only the last one yields a match, and the result
  // is resolved through the link to the canonical directory.
  const std::string path = "relative/bin::" + (tmp / "plain").string() + ":" + (tmp / "links" / "bin").string();
  const auto found = path_search_executable(path, "pytest");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, fs::canonical(tmp / "real" / "bin") / "pytest");
  EXPECT_FALSE(path_search_executable(path, "missing"));
  // An empty search string finds nothing.
  EXPECT_FALSE(path_search_executable("", "pytest"));
}

TEST(EnrollCommand, BuildsValidatedCommands) {
  TempDir tmp;
  make_executable(tmp, "bin/pytest");
  // The search path is passed in explicitly instead of being read from the environment; the
  // nullopt case in the table below stands for no PATH at all.
  const std::optional<std::string> path = (tmp / "bin").string();
  // 600 is the default timeout used when the command gives none; the bare name "pytest" is
  // resolved through the search path to a canonical absolute program, and cwd defaults to ".".
  auto pytest = maintenance_command_build(RawCommand{{"pytest", "-x"}, {}, {}}, "reproduce", path, 600);
  ASSERT_TRUE(pytest.ok()) << pytest.error().to_string();
  EXPECT_EQ(pytest->program, (fs::canonical(tmp / "bin") / "pytest").string());
  EXPECT_EQ(pytest->args, std::vector<std::string>{"-x"});
  EXPECT_EQ(pytest->cwd, ".");
  EXPECT_EQ(pytest->timeout_seconds, 600u);

  const fs::path make = make_executable(tmp, "bin/make");
  // An absolute program is kept exactly as given, and the command's own cwd and 120-second timeout
  // override the defaults.
  auto object = maintenance_command_build(RawCommand{{make.string(), "test"}, "app", 120}, "unit", path, 600);
  ASSERT_TRUE(object.ok()) << object.error().to_string();
  EXPECT_EQ(object->program, make.string());
  EXPECT_EQ(object->cwd, "app");
  EXPECT_EQ(object->timeout_seconds, 120u);

  struct EnrollOptionsCase {
    RawCommand raw;
    std::optional<std::string> path_env;
    std::string error;
  };
  const std::string missing = (tmp / "nope").string();
  // Refused: a relative program path, a missing absolute path, a directory, a bare name with no
  // PATH, a bare name not on PATH, a timeout of 0 (below the 1–2700 range), and a cwd of "./x",
  // which is not canonical.
  const std::vector<EnrollOptionsCase> cases = {
      {{{"./run.sh"}, {}, {}},
       path,
       "`./run.sh` is a relative path; a policy pins installed executables, so run repository scripts through their "
       "interpreter, e.g. [\"python3\", \"./run.sh\"]"},
      {{{missing}, {}, {}}, path, missing + " is not an executable file"},
      {{{(tmp / "bin").string()}, {}, {}}, path, (tmp / "bin").string() + " is not an executable file"},
      {{{"pytest"}, {}, {}}, std::nullopt, "`pytest` was not found on PATH; install it or give its absolute path"},
      {{{"nothere"}, {}, {}}, path, "`nothere` was not found on PATH; install it or give its absolute path"},
      {{{"pytest"}, {}, 0}, path, "Check timeout must be 1–2700 seconds"},
      {{{"pytest"}, "./x", {}}, path, "Paths must be canonical and repository-relative without traversal"},
  };
  for (const auto& c : cases) {
    auto built = maintenance_command_build(c.raw, "reproduce", c.path_env, 600);
    ASSERT_FALSE(built.ok()) << c.error;
    EXPECT_EQ(built.error().to_string(), c.error);
  }
}

}  // namespace
}  // namespace qh::test
