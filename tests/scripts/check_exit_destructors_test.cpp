// scripts/check_exit_destructors on objects compiled here as the program's
// are: each kind of object of static storage whose destructor would run at
// exit is refused with its line, and what outlives the program's end, or
// never needs a destructor, passes. And scripts/test, run in a tree of its
// own with stand-ins for the build, stops before the tests on an offence in
// the library's objects.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

extern char** environ;

namespace qh::test {
namespace {

namespace fs = std::filesystem;

fs::path source_root() { return (fixtures_dir() / "../..").lexically_normal(); }

// Compiles `code`, written as DIR/<source>, into `object` with the flags given
// (those of the sanitizer build, of a debug one or of a release one).
void compile_into(const TempDir& dir, const std::string& source, const std::string& code,
                  const std::vector<std::string>& flags, const fs::path& object) {
  const auto written = dir.write(source, code);
  fs::create_directories(object.parent_path());
  RunOptions o;
  o.program = cxx_compiler();
  o.args = {"-std=c++20", "-c", "-I" + (source_root() / "src").string()};
  o.args.insert(o.args.end(), flags.begin(), flags.end());
  o.args.insert(o.args.end(), {written.string(), "-o", object.string()});
  o.cwd = dir.path();
  o.timeout = std::chrono::seconds(300);
  const RunResult r = run_process(o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Compiles `code` as DIR/case.cpp into DIR/objects/case.o.
void compile(const TempDir& dir, const std::string& code, const std::vector<std::string>& flags) {
  compile_into(dir, "case.cpp", code, flags, dir / "objects/case.o");
}

RunResult check_folders(const TempDir& dir, const std::vector<fs::path>& folders) {
  RunOptions o;
  o.program = "/usr/bin/python3";
  o.args = {(source_root() / "scripts/check_exit_destructors").string()};
  for (const auto& folder : folders) o.args.push_back(folder.string());
  o.cwd = dir.path();
  o.timeout = std::chrono::seconds(300);
  return run_process(o);
}

RunResult check(const TempDir& dir) { return check_folders(dir, {dir / "objects"}); }

// The test build's own flags (CMakeLists.txt, QUILLHART_SANITIZE), those of a
// debug build, an optimised one and the release build's, with line tables.
const std::vector<std::string> kTestBuildFlags = {
    "-Og", "-g1", "-fsanitize=address,undefined", "-fsanitize-undefined-trap-on-error", "-fno-omit-frame-pointer",
    "--param=asan-globals=0", "--param=asan-use-after-return=0"};
const std::vector<std::vector<std::string>> kFlagSets = {
    kTestBuildFlags,
    {"-O0", "-g"},
    {"-O2", "-g"},
    {"-O3", "-DNDEBUG", "-g"},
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
    // Registered right after the streams' own set-up, in the same function.
    {"a string at namespace scope with a constant initialiser",
     "#include <string>\n"
     "\n"
     "\n"
     "static std::string text = \"x\";\n"
     "const std::string& get() { return text; }\n",
     "~basic_string"},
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
      "thread_local std::string each_thread = make();\n"
      "void say() { std::cout << kName << name() << each_thread << std::endl; }\n";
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

// A call to __cxa_atexit whose destructor the disassembly cannot tell is
// refused, even when the streams' destructor may be the one it passes. (Where
// the optimiser gives each choice a call of its own, the one passing the
// streams' destructor is theirs and the other is named.)
TEST(CheckExitDestructors, ACallWhoseDestructorCannotBeReadIsRefused) {
  const std::string declarations =
      "extern \"C\" int __cxa_atexit(void (*)(void*), void*, void*);\n"
      "extern \"C\" void streams_end(void*) __asm__(\"_ZNSt8ios_base4InitD1Ev\");\n"
      "void other_end(void*);\n"
      "extern void (*chosen_end)(void*);\n"
      "int object;\n";  // the call stands on line 7
  const struct {
    const char* what;
    const char* code;
    std::vector<std::string> destructors;  // the names it may be given
  } kCases[] = {
      {"one read from memory", "void plant(bool) {\n  __cxa_atexit(chosen_end, &object, nullptr);\n}\n",
       {"an unknown destructor"}},
      {"another or the streams', by a condition",
       "void plant(bool which) {\n  __cxa_atexit(which ? other_end : streams_end, &object, nullptr);\n}\n",
       {"an unknown destructor", "other_end(void*)"}},
      {"the streams' loaded before another call",
       "void plant(bool) {\n  asm volatile(\"mov _ZNSt8ios_base4InitD1Ev@GOTPCREL(%%rip), %%rdi\\n\\tcall _Z9other_endPv\\n\\t"
       "call __cxa_atexit\" ::: \"rax\", \"rcx\", \"rdx\", \"rsi\", \"rdi\", \"r8\", \"r9\", \"r10\", \"r11\", "
       "\"memory\");\n}\n",
       {"an unknown destructor"}},
  };
  for (const auto& flags : kFlagSets) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.what) + " with " + flags[0]);
      TempDir dir;
      compile(dir, declarations + c.code, flags);
      const RunResult r = check(dir);
      EXPECT_EQ(r.exit_code, 1) << r.err;
      std::vector<std::string> expected;
      for (const auto& destructor : c.destructors) {
        expected.push_back((dir / "case.cpp").string() + ":7: an object of static storage is destroyed at exit (" +
                           destructor +
                           ") in plant(bool); hold it in a NeverDestroyed or make it trivially destructible\n");
      }
      EXPECT_NE(std::find(expected.begin(), expected.end(), r.out), expected.end()) << r.out;
    }
  }
}

// A static of an inline function that is not inlined lands in the COMDAT
// section of every object that uses it: one offence, at the header's line
// (which the line tables of the test build, -g1, also give).
TEST(CheckExitDestructors, AStaticOfAnInlineFunctionIsNamedOnceAtItsHeader) {
  for (const auto& flags : {kTestBuildFlags, std::vector<std::string>{"-O0", "-g"}}) {
    SCOPED_TRACE(flags[0]);
    TempDir dir;
    dir.write("shared.h",
              "#pragma once\n"
              "#include <string>\n"
              "std::string make();\n"
              "inline const std::string& shared() {\n"
              "  static const std::string text = make();\n"
              "  return text;\n"
              "}\n");
    compile_into(dir, "one.cpp", "#include \"shared.h\"\nint one() { return static_cast<int>(shared().size()); }\n",
                 flags, dir / "objects/one.o");
    compile_into(dir, "two.cpp", "#include \"shared.h\"\nint two() { return static_cast<int>(shared().size()); }\n",
                 flags, dir / "objects/two.o");
    const RunResult r = check(dir);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, (dir / "shared.h").string() +
                         ":5: an object of static storage is destroyed at exit (std::__cxx11::basic_string<char, "
                         "std::char_traits<char>, std::allocator<char> >::~basic_string()) in shared[abi:cxx11](); "
                         "hold it in a NeverDestroyed or make it trivially destructible\n");
  }
}

// Every folder given is searched to any depth: the offence lies in a
// subfolder of the second of two.
TEST(CheckExitDestructors, EveryFolderIsSearchedToItsSubfolders) {
  TempDir dir;
  compile_into(dir, "clean.cpp", "int clean() { return 1; }\n", {"-O0", "-g"}, dir / "first/clean.o");
  compile_into(dir, "held.cpp", "#include <string>\nstd::string held = \"x\";\n", {"-O0", "-g"},
               dir / "second/unity/module/held.o");
  const RunResult r = check_folders(dir, {dir / "first", dir / "second"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out.rfind((dir / "held.cpp").string() + ":2: an object of static storage is destroyed at exit (", 0),
            0u)
      << r.out;

  // A folder without objects is an error even when another has them.
  fs::create_directories(dir / "empty");
  const RunResult empty = check_folders(dir, {dir / "first", dir / "empty"});
  EXPECT_EQ(empty.exit_code, 2);
  EXPECT_EQ(empty.err, "check_exit_destructors: no object files under " + (dir / "empty").string() + "\n");
}

// A file named .o that cannot be read as an object stops the check with its
// name, whatever the other objects hold.
TEST(CheckExitDestructors, AFileThatIsNotAnObjectIsAnErrorNamingIt) {
  TempDir source;
  compile_into(source, "real.cpp", "int real() { return 1; }\n", {"-O0", "-g"}, source / "real.o");
  const std::string real = read_all(source / "real.o");
  const struct {
    const char* what;
    std::string content;
  } kCases[] = {
      {"text", "not an object\n"},
      {"empty", ""},
      {"an object cut short", real.substr(0, 200)},
      {"an object whose section table lies past its end", real.substr(0, real.size() / 2)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    compile_into(dir, "clean.cpp", "int clean() { return 1; }\n", {"-O0", "-g"}, dir / "objects/clean.o");
    const auto bad = dir.write("objects/sub/bad.o", c.content);
    const RunResult r = check(dir);
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("check_exit_destructors: " + bad.string() + " ", 0), 0u) << r.err;
  }
}

// scripts/test in a tree of its own: scripts/test and the check as they are,
// stand-ins for the rest of scripts/ and for cmake, whose build leaves the
// objects a case gives in the library's folder and in the program's.
struct StubbedTestRun {
  TempDir tree;
  fs::path ran_tests = tree / "run_ctest-ran";

  StubbedTestRun() {
    for (const char* script : {"test", "check_exit_destructors"}) {
      fs::create_directories(tree / "scripts");
      fs::copy_file(source_root() / "scripts" / script, tree / "scripts" / script);
    }
    for (const char* stub : {"setup", "check_layers", "check_rules"}) stand_in("scripts/" + std::string(stub), "");
    stand_in("scripts/run_ctest", "touch '" + ran_tests.string() + "'\n");
    stand_in("bin/cmake",
             "if [ \"$1\" = --build ]; then\n"
             "  mkdir -p \"$2/CMakeFiles/quillhart_core.dir/unity/quillhart_core\" \"$2/CMakeFiles/quillhart.dir/src\"\n"
             "  cp \"$STUB_LIBRARY_OBJECT\" \"$2/CMakeFiles/quillhart_core.dir/unity/quillhart_core/module_0.cpp.o\"\n"
             "  cp \"$STUB_MAIN_OBJECT\" \"$2/CMakeFiles/quillhart.dir/src/main.cpp.o\"\n"
             "fi\n");
  }

  void stand_in(const std::string& path, const std::string& body) {
    const auto written = tree.write(path, "#!/bin/sh\n" + body);
    fs::permissions(written, fs::perms::owner_all, fs::perm_options::add);
  }

  RunResult run(const fs::path& library_object, const fs::path& main_object) const {
    RunOptions o;
    o.program = "/bin/bash";
    o.args = {(tree / "scripts/test").string()};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const size_t eq = entry.find('=');
      if (eq != std::string::npos) o.env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    o.env["PATH"] = (tree / "bin").string() + ":" + o.env["PATH"];
    o.env["QUILLHART_TEST_BUILD_DIR"] = (tree / "build").string();
    o.env["STUB_LIBRARY_OBJECT"] = library_object.string();
    o.env["STUB_MAIN_OBJECT"] = main_object.string();
    o.cwd = tree.path();
    o.timeout = std::chrono::seconds(300);
    return run_process(o);
  }
};

TEST(CheckExitDestructors, ScriptsTestStopsBeforeTheTestsOnAnOffenceInTheLibrary) {
  TempDir objects;
  compile_into(objects, "main.cpp", "int main() { return 0; }\n", kTestBuildFlags, objects / "main.o");
  compile_into(objects, "clean.cpp", "#include <iostream>\nvoid say() { std::cout << 1; }\n", kTestBuildFlags,
               objects / "clean.o");
  compile_into(objects, "held.cpp", "#include <iostream>\n#include <string>\nstatic std::string held = \"x\";\n"
               "void say() { std::cout << held; }\n", kTestBuildFlags, objects / "held.o");

  StubbedTestRun offending;
  const RunResult stopped = offending.run(objects / "held.o", objects / "main.o");
  EXPECT_NE(stopped.exit_code, 0) << stopped.out << stopped.err;
  EXPECT_NE(stopped.out.find((objects / "held.cpp").string() + ":3: an object of static storage is destroyed at exit ("),
            std::string::npos)
      << stopped.out << stopped.err;
  EXPECT_FALSE(fs::exists(offending.ran_tests));

  StubbedTestRun clean;
  const RunResult ran = clean.run(objects / "clean.o", objects / "main.o");
  EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
  EXPECT_TRUE(fs::exists(clean.ran_tests));
}

}  // namespace
}  // namespace qh::test
