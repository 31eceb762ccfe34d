// scripts/check_exit_destructors on objects compiled here as the program's
// are: each kind of object of static storage whose destructor would run at
// exit is refused with its line, and what outlives the program's end, or
// never needs a destructor, passes.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

std::filesystem::path source_root() { return (fixtures_dir() / "../..").lexically_normal(); }

// Compiles `code` into DIR/objects/case.o with the flags given (those of the
// sanitizer build, of a debug one or of a release one).
void compile(const TempDir& dir, const std::string& code, const std::vector<std::string>& flags) {
  const auto source = dir.write("case.cpp", code);
  std::filesystem::create_directories(dir / "objects");
  RunOptions o;
  o.program = cxx_compiler();
  o.args = {"-std=c++20", "-c", "-I" + (source_root() / "src").string()};
  o.args.insert(o.args.end(), flags.begin(), flags.end());
  o.args.insert(o.args.end(), {source.string(), "-o", (dir / "objects/case.o").string()});
  o.cwd = dir.path();
  o.timeout = std::chrono::seconds(300);
  const RunResult r = run_process(o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

RunResult check(const TempDir& dir) {
  RunOptions o;
  o.program = "/usr/bin/python3";
  o.args = {(source_root() / "scripts/check_exit_destructors").string(), (dir / "objects").string()};
  o.cwd = dir.path();
  o.timeout = std::chrono::seconds(300);
  return run_process(o);
}

const std::vector<std::vector<std::string>> kFlagSets = {
    {"-Og", "-g1", "-fsanitize=address,undefined", "-fno-omit-frame-pointer"},
    {"-O0", "-g"},
    {"-O2", "-g"},
};

struct Planted {
  const char* what;
  const char* code;  // the object destroyed at exit stands on line 4
  const char* destructor;
};

const Planted kPlanted[] = {
    {"a string inside a function",
     "#include <string>\n"
     "std::string make();\n"
     "const std::string& name() {\n"
     "  static const std::string text = make();\n"
     "  return text;\n"
     "}\n",
     "~basic_string"},
    {"a map at namespace scope",
     "#include <map>\n"
     "#include <string>\n"
     "int key();\n"
     "std::map<int, std::string> table{{key(), \"x\"}};\n"
     "const std::string& first() { return table.begin()->second; }\n",
     "~map"},
    {"a static member of a class",
     "#include <vector>\n"
     "struct Registry { static std::vector<int> all; };\n"
     "int count();\n"
     "std::vector<int> Registry::all(3, 1);\n"
     "int count() { return static_cast<int>(Registry::all.size()); }\n",
     "~vector"},
};

TEST(CheckExitDestructors, EachObjectDestroyedAtExitIsNamedWithItsLine) {
  for (const auto& flags : kFlagSets) {
    for (const Planted& planted : kPlanted) {
      SCOPED_TRACE(std::string(planted.what) + " with " + flags[0]);
      TempDir dir;
      // The standard streams' own set-up, which <iostream> puts into every
      // file that includes it, is allowed and must not hide the other.
      compile(dir, std::string("#include <iostream>\n") + planted.code, flags);
      const RunResult r = check(dir);
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_EQ(r.err, "");
      const std::string place = (dir / "case.cpp").string() + ":5: an object of static storage is destroyed at exit (";
      EXPECT_EQ(r.out.rfind(place, 0), 0u) << r.out;
      EXPECT_NE(r.out.find(planted.destructor), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("hold it in a NeverDestroyed or make it trivially destructible\n"), std::string::npos);
      EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    }
  }
}

TEST(CheckExitDestructors, ObjectsThatOutliveTheEndOrNeedNoDestructorPass) {
  const char* code =
      "#include <iostream>\n"
      "#include <mutex>\n"
      "#include <string>\n"
      "#include <string_view>\n"
      "#include \"base/never_destroyed.h\"\n"
      "std::string make();\n"
      "constexpr std::string_view kName = \"name\";\n"
      "std::mutex lock;\n"
      "const std::string& name() {\n"
      "  static const qh::NeverDestroyed<std::string> text(make());\n"
      "  return *text;\n"
      "}\n"
      "std::string& scratch() {\n"
      "  thread_local std::string mine = make();\n"
      "  return mine;\n"
      "}\n"
      "void say() { std::cout << kName << name() << std::endl; }\n";
  for (const auto& flags : kFlagSets) {
    SCOPED_TRACE(flags[0]);
    TempDir dir;
    compile(dir, code, flags);
    const RunResult r = check(dir);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(CheckExitDestructors, AFolderWithoutObjectsIsAnError) {
  TempDir dir;
  std::filesystem::create_directories(dir / "objects");
  const RunResult r = check(dir);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "check_exit_destructors: no object files under " + (dir / "objects").string() + "\n");
}

}  // namespace
}  // namespace qh::test
