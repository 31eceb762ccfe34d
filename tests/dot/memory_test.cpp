/*
 * Covers the memory files behind dot. It tests parsing `- key: value` fact lines, normalizing
 * keys, spotting keys that name commands, and taking facts from a brain's answer. It also tests
 * writing facts under a line limit, reading the recorded test command, modes and links, and
 * rendering the index that joins user facts, project facts and recent tasks within a character
 * budget. The MemoryFiles fixture points QUILLHART_HOME at a temporary home and uses proj as the
 * project root.
 */
#include "dot/memory.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/data_home.h"
#include "core/text.h"
#include "dot/task_log.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

// Builds n lines of the form `- kI: vI`, counting from `from`. For example, numbered_facts(2, 3)
// gives k3 and k4.
std::string numbered_facts(size_t n, size_t from = 1) {
  std::string text;
  for (size_t i = from; i < from + n; ++i) text += fmt::format("- k{}: v{}\n", i, i);
  return text;
}

TEST(MemoryFacts, ParsesFactLines) {
  // Only lines whose dash is followed by a space, even after leading blanks, are facts. Key and
  // value split at the first colon and are trimmed along with the CR, so the URL keeps its later
  // colon. A line with no colon, `-x`, a bare dash, a heading or a star bullet is skipped, but an
  // empty key is kept.
  const auto facts = memory_parse_facts(
      "# Memory\n- stack: rust\n  -   spaced :  value  \r\n- no separator\n-x: y\n- url: http://a: b\n- : empty key\n"
      "-\n* star: no\n");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"stack", "rust"}, {"spaced", "value"}, {"url", "http://a: b"}, {"", "empty key"}};
  EXPECT_EQ(facts, want);
}

TEST(MemoryFacts, NormalizesAndRecognisesExecutingKeys) {
  // Leading dashes and blanks are dropped and runs of spaces fold to one, so an inner dash as in
  // a-b stays while `---` becomes empty.
  const std::vector<std::pair<std::string, std::string>> normal = {
      {"--  deploy    target ", "deploy target"}, {"stack", "stack"}, {" - x", "x"}, {"---", ""}, {"a-b", "a-b"}};
  for (const auto& [in, out] : normal) EXPECT_EQ(memory_normalize_fact(in), out) << in;
  // Case and separators such as dash, underscore, colon and runs of spaces do not matter
  // (Test-Command, build:command and Brain_model all match). Yet a key containing one of the words
  // is not always a match: build, brain and ` the test` are not.
  const std::vector<std::pair<std::string, bool>> executing = {
      {"Test-Command", true}, {"tests", true},  {"runner", true},  {"Brain_model", true}, {"script", true},
      {"build  command", true}, {"build:command", true}, {"COMMAND", true}, {"stack", false}, {"build", false},
      {"deploy target", false}, {"brain", false}, {" the test", false}, {"", false}};
  for (const auto& [key, want] : executing) EXPECT_EQ(memory_key_is_executing(key), want) << key;
}

TEST(MemoryFacts, FactListFromAnswer) {
  struct Case {
    std::string answer;
    std::vector<Fact> facts;
  };
  // The first JSON object in the text is read, with facts as key/value objects or as two-item
  // arrays, and extra members are ignored. Command keys (test command, Run) are dropped, and in
  // the second case only three facts remain. An entry missing its value or unbalanced JSON yields
  // no facts.
  const std::vector<Case> cases = {
      {R"(Here: {"facts":[{"key":"stack","value":"rust"},{"key":"test command","value":"make"}]} thanks)",
       {{"stack", "rust"}}},
      {R"({"facts":[["a","1"],["b","2"],["Run","x"],["c","3"],["d","4"]]})", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {R"({"facts":[{"key":"a"}]})", {}},
      {R"({"facts":[],"extra":1})", {}},
      {"no object at all", {}},
      {R"({"facts":[["a","1"]] )", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(fact_list_from_text(c.answer), c.facts) << c.answer;
}

// Members are initialized in order, so home and root derive from the temporary directory, and
// QUILLHART_HOME is set before each test body runs.
class MemoryFiles : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::filesystem::path home = dir / "home";
  test::ScopedEnv env{"QUILLHART_HOME", home.string()};
  std::filesystem::path root = dir / "proj";
};

TEST_F(MemoryFiles, WriterCases) {
  struct Case {
    std::string name;
    std::optional<std::string> before;
    size_t limit;
    std::vector<Fact> facts;
    std::string after;
  };
  // Sixty lines (a heading plus 59 facts) are already past the limit of 50. The writer removes
  // none of them and only puts the new fact in place of the first unpinned one, k1.
  std::string sixty = "# Facts\n" + numbered_facts(59);
  std::string sixty_after = sixty;
  sixty_after.replace(sixty_after.find("- k1: v1"), 8, "- new: fact");
  // Exactly 50 facts fill the file, so the new fact takes the top line's place.
  std::string full = numbered_facts(50);
  std::string full_after = full;
  full_after.replace(0, 8, "- new: fact");
  // Fifty pinned facts leave no line to give way, so the file stays unchanged.
  std::string pinned;
  for (int i = 0; i < 50; ++i) pinned += fmt::format("- k{}: v (pinned)\n", i);
  const std::string v300(300, 'v');
  // Keys that are empty or hold a colon, and blank values, are refused, leaving a lone line feed.
  // A key matches ignoring case, takes the new spelling and keeps a (pinned) suffix, while a
  // (pinned) inside a new value is removed and its blanks folded. A command key is written as
  // given. Values over 200 characters are cut and marked. Under limit 30, a is appended as the
  // 30th line, so b must replace the top fact.
  const std::vector<Case> cases = {
      {"new file", std::nullopt, 50, {{"stack", "rust"}}, "- stack: rust\n"},
      {"nothing accepted", std::nullopt, 50, {{"", "x"}, {"a:b", "c"}, {"k", "  "}}, "\n"},
      {"append", "# Memory\n- a: 1", 50, {{"b", "2"}}, "# Memory\n- a: 1\n- b: 2\n"},
      {"replace in place", "- Stack: go\n- x: y\n", 50, {{"stack", "rust"}}, "- stack: rust\n- x: y\n"},
      {"keep the pin", "- a: 1\n- Stack: go (pinned)\n", 50, {{"stack", "rust"}}, "- a: 1\n- stack: rust (pinned)\n"},
      {"no pin from a value", "- a: 1\n", 50, {{"b", "x (pinned)   y"}}, "- a: 1\n- b: x y\n"},
      {"test command", std::nullopt, 50, {{"Test Command", "make check"}}, "- Test Command: make check\n"},
      {"long value", std::nullopt, 50, {{"k", v300}}, "- k: " + v300.substr(0, 200) + " \xE2\x80\xA6[truncated]\n"},
      {"colon key", "- a: 1\n", 50, {{"a:b", "c"}}, "- a: 1\n"},
      {"full: topmost unpinned fact gives way", full, 50, {{"new", "fact"}}, full_after},
      {"full and all pinned", pinned, 50, {{"new", "fact"}}, pinned},
      {"a person's 60 lines stay", sixty, 50, {{"new", "fact"}}, sixty_after},
      {"user limit", numbered_facts(29), 30, {{"a", "1"}, {"b", "2"}},
       "- b: 2\n" + numbered_facts(28, 2) + "- a: 1\n"},
      {"heading only when full", "# a\n# b\n", 2, {{"k", "v"}}, "# a\n# b\n"},
  };
  for (const auto& c : cases) {
    const auto path = root / ".quillhart" / "memory.md";
    // The project tree is removed before each case so no case sees an earlier case's file.
    std::filesystem::remove_all(root);
    if (c.before) dir.write("proj/.quillhart/memory.md", *c.before);
    auto n = memory_write_facts(path, c.limit, c.facts, MemoryTarget::Project);
    ASSERT_TRUE(n.ok()) << c.name << ": " << n.error().to_string();
    const std::string after = test::read_all(path);
    EXPECT_EQ(after, c.after) << c.name;
    // The returned count is the number of lines in the file, even when nothing was added (colon
    // key gives 1). A file holding only a line feed counts 0.
    EXPECT_EQ(*n, after == "\n" ? 0u : static_cast<size_t>(std::count(after.begin(), after.end(), '\n'))) << c.name;
  }
}

TEST_F(MemoryFiles, RecordedTestCommand) {
  // With no memory file the result is ok but holds no command.
  auto none = memory_test_command(root);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(memory_write_fact(quillhart_home_dir(), root, {{"stack", "c++"}, {"Test Command", "make check"}}).ok());
  auto cmd = memory_test_command(root);
  ASSERT_TRUE(cmd.ok());
  EXPECT_EQ(*cmd, "make check");
  // The empty test_command value is passed over for the next command key. Only the first colon
  // splits, so the value is first: second.
  dir.write("proj/.quillhart/memory.md", "- test_command:\n- tests: first: second\n");
  EXPECT_EQ(*memory_test_command(root), "first: second");
}

TEST_F(MemoryFiles, UserMemoryMakesTheDataHomePrivate) {
  // Writing user memory with no project creates the data home with mode 0700.
  ASSERT_TRUE(memory_write_fact(quillhart_home_dir(), std::nullopt, {{"name", "Ann"}}).ok());
  EXPECT_EQ(test::read_all(home / "memory.md"), "- name: Ann\n");
  EXPECT_EQ(test::file_mode(home), 0700u);
}

TEST_F(MemoryFiles, ModeIsKeptAndAFailedWriteLeavesTheOldFile) {
  const auto path = dir.write("proj/.quillhart/memory.md", "# mine\n- a: 1\n");
  // After the write the file keeps its earlier 0640 mode.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(memory_write_fact(quillhart_home_dir(), root, {{"b", "2"}}).ok());
  EXPECT_EQ(test::file_mode(path), 0640u);
  const std::string before = test::read_all(path);
  {
    // Under ScopedFileSizeLimit(8) the write of a 100-byte value fails. The old text stays, and
    // the directory still holds only memory.md, so no extra file is left behind.
    test::ScopedFileSizeLimit small(8);
    auto n = memory_write_fact(quillhart_home_dir(), root, {{"c", std::string(100, 'x')}});
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().message(), "could not write " + path.string());
  }
  EXPECT_EQ(test::read_all(path), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

TEST_F(MemoryFiles, ProjectMemoryRefusesLinks) {
  const auto outside = dir / "outside";
  std::filesystem::create_directories(outside);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::filesystem::path named;
  };
  // A linked .quillhart directory and a linked memory.md are both refused, naming the link's path,
  // and nothing appears in the link's target directory.
  const std::vector<Case> cases = {
      {"linked directory", [&] { std::filesystem::create_directory_symlink(outside, root / ".quillhart"); },
       root / ".quillhart"},
      {"linked file",
       [&] {
         std::filesystem::create_directories(root / ".quillhart");
         std::filesystem::create_symlink(outside / "memory.md", root / ".quillhart" / "memory.md");
       },
       root / ".quillhart" / "memory.md"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    c.arrange();
    auto n = memory_write_fact(quillhart_home_dir(), root, {{"a", "1"}});
    ASSERT_FALSE(n.ok()) << c.name;
    EXPECT_EQ(n.error().to_string(), c.named.string() + " is a symlink; dot only writes inside the project") << c.name;
    EXPECT_TRUE(std::filesystem::is_empty(outside)) << c.name;
  }
}

// User memory is treated differently from project memory: the link is followed, the fact lands in
// the target, and the link itself remains.
TEST_F(MemoryFiles, LinkedUserMemoryKeepsItsLink) {
  std::filesystem::create_directories(home);
  const auto target = dir.write("dotfiles/memory.md", "- a: 1\n");
  std::filesystem::create_symlink(target, home / "memory.md");
  ASSERT_TRUE(memory_write_fact(quillhart_home_dir(), std::nullopt, {{"b", "2"}}).ok());
  EXPECT_TRUE(std::filesystem::is_symlink(home / "memory.md"));
  EXPECT_EQ(test::read_all(target), "- a: 1\n- b: 2\n");
}

TEST_F(MemoryFiles, UnreadableFileFailsWithItsPath) {
  // A directory in place of the file makes reading fail with its path, and rendering the index
  // fails with it. A missing file reads as empty text.
  std::filesystem::create_directories(root / ".quillhart" / "memory.md");
  auto text = memory_read_file(root / ".quillhart" / "memory.md");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "could not read " + (root / ".quillhart" / "memory.md").string());
  auto index = memory_render_index(quillhart_home_dir(), root, {});
  ASSERT_FALSE(index.ok());
  auto missing = memory_read_file(root / "nope.md");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, "");
}

TEST_F(MemoryFiles, IndexCases) {
  dir.write("home/memory.md", "# Memory (one fact per line, `- key: value`)\n- name: Ann\n");
  dir.write("proj/.quillhart/memory.md", "# heading\n\n- stack: c++\n");
  const std::vector<std::string> recent = {"r1", "r2", "r3", "r4", "r5", "r6"};
  // Each section has a heading and ends with a blank line. The files' own heading and blank lines
  // are dropped, only the first five recent tasks appear, and without a project its section is
  // left out.
  auto full = memory_render_index(quillhart_home_dir(), root, recent);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full,
            "## About the user\n- name: Ann\n\n## About this project\n- stack: c++\n\n"
            "## Recent tasks\nr1\nr2\nr3\nr4\nr5\n\n");
  auto global = memory_render_index(quillhart_home_dir(), std::nullopt, {"r1"});
  ASSERT_TRUE(global.ok());
  EXPECT_EQ(*global, "## About the user\n- name: Ann\n\n## Recent tasks\nr1\n\n");

  // A file holding only kMemoryFileHeader adds no section, so with no recent tasks the index is
  // empty.
  dir.write("home/memory.md", std::string(kMemoryFileHeader));
  auto header_only = memory_render_index(quillhart_home_dir(), std::nullopt, {});
  ASSERT_TRUE(header_only.ok());
  EXPECT_EQ(*header_only, "");
}

TEST_F(MemoryFiles, IndexBudgetAndCountLines) {
  std::string project;
  // `- fact NNN: ` is 12 characters, and 18 x's bring each line to 30.
  for (int i = 0; i < 200; ++i) project += fmt::format("- fact {:03}: {}\n", i, std::string(18, 'x'));  // 30 characters
  dir.write("proj/.quillhart/memory.md", project);
  dir.write("home/memory.md", "- name: Ann\n- city: Oslo\n");
  auto index = memory_render_index(quillhart_home_dir(), root, {std::string(300, 'r')});
  ASSERT_TRUE(index.ok());
  const std::string& text = *index;
  // Recent: heading (15) + 240 bytes + marker (13 characters) + line feed, then a blank line.
  const std::string recent = "## Recent tasks\n" + std::string(240, 'r') + " \xE2\x80\xA6[truncated]\n\n";
  ASSERT_TRUE(text.ends_with(recent));
  const size_t about = text.find("## About this project\n");
  ASSERT_NE(about, std::string::npos);
  const std::string project_section = text.substr(about, text.size() - recent.size() - about);
  // Each item is added while section + item + 40 stays within the budget.
  size_t budget = 4000 - utf8_char_count(recent);
  // 22 is `## About this project` plus its line feed. Each shown fact adds its 30 characters plus
  // a line feed.
  size_t chars = 22;
  size_t shown = 0;
  while (chars + 30 + 40 <= budget) {
    chars += 31;
    ++shown;
  }
  EXPECT_TRUE(project_section.ends_with(fmt::format("(\xE2\x80\xA6 {} more lines in the file)\n\n", 200 - shown)))
      << project_section.substr(project_section.size() - 60);
  // The line feeds are one per shown fact plus the heading, the count line and the blank line.
  EXPECT_EQ(std::count(project_section.begin(), project_section.end(), '\n'), static_cast<long>(shown + 3));
  // The user section gets what is left: its heading, its count line and a blank line.
  EXPECT_EQ(text.substr(0, about), "## About the user\n(\xE2\x80\xA6 2 more lines in the file)\n\n");
  // The test lets the result run at most 60 characters past the 4000 budget.
  EXPECT_LE(utf8_char_count(text), 4000u + 60u);
}

}  // namespace
}  // namespace qh
