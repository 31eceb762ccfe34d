/*
 * Tests build_task_prompt, which joins a header of task name, revision and instructions with
 * optional sections in a fixed order: file references, then the request, then skills. A section is
 * added only when its input is non-empty. A request that is only whitespace is dropped, but
 * otherwise it is kept verbatim with its spaces. Skill names and paths are written as JSON-escaped
 * quoted strings, so quotes and backslashes come out escaped.
 */
#include "conversations/task_prompt.h"

#include <gtest/gtest.h>

namespace qh {
namespace {

TEST(TaskPrompt, Pieces) {
  TaskRevision r;
  r.version = 7;
  r.config.name = "Docs";
  r.config.instructions = "Keep it short.";
  struct TaskPromptCase {
    std::vector<std::string> files;
    std::vector<SkillReference> skills;
    std::string request;
    std::string expected;
  };
  const std::string header = "Quillhart task: Docs (revision 7)\n\nInstructions:\nKeep it short.";
  const std::string skills_intro =
      "\n\nExplicitly selected skills (read each SKILL.md and resolve supporting resources relative to its "
      "directory; these references use current contents). Follow the provider's normal tool permissions and "
      "instruction priority:\n";
  // In the last case the request sits between the file references and the skills, which fixes the
  // order of the sections.
  const std::vector<TaskPromptCase> cases = {
      {{}, {}, "", header},
      {{}, {}, "   ", header},
      {{}, {}, " Fix it \n", header + "\n\nRequest for this run:\n Fix it \n"},
      {{"a.md", "b/c.md"}, {}, "", header + "\n\nProject file references (read their current contents as needed):\n- a.md\n- b/c.md"},
      {{}, {{"s", "Lint \"strict\"", "/p/s\\k.md"}}, "", header + skills_intro + "- \"Lint \\\"strict\\\"\": \"/p/s\\\\k.md\"\n"},
      {{"a.md"}, {{"s", "x", "/y"}}, "go", header +
           "\n\nProject file references (read their current contents as needed):\n- a.md\n\nRequest for this run:\ngo" +
           skills_intro + "- \"x\": \"/y\"\n"},
  };
  // The same revision is reused across cases, and each case overwrites both files and skills, so
  // nothing carries over.
  for (const auto& c : cases) {
    r.config.files = c.files;
    r.config.skills = c.skills;
    EXPECT_EQ(build_task_prompt(r, c.request), c.expected);
  }
}

}  // namespace
}  // namespace qh
