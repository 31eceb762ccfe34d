/*
 * Builds a task run's prompt as plain text. It starts with a header naming the task and revision,
 * followed by the instructions. Optional sections for file references, the request and skills
 * follow, each set off by a blank line.
 */
#include "conversations/task_prompt.h"

#include <fmt/format.h>

#include "core/text.h"
#include "json/writer.h"

namespace qh {

namespace {

// Writes the value through json_append_string, so each skill name and path appears as a JSON
// string literal in its "- name: path" line.
std::string json_literal(std::string_view s) {
  std::string out;
  json_append_string(out, s);
  return out;
}

}  // namespace

std::string build_task_prompt(const TaskRevision& revision, std::string_view request) {
  const TaskConfig& config = revision.config;
  std::string out = fmt::format("Quillhart task: {} (revision {})\n\nInstructions:\n{}", config.name,
                                revision.version, config.instructions);
  if (!config.files.empty()) {
    out += "\n\nProject file references (read their current contents as needed):\n";
    for (size_t i = 0; i < config.files.size(); ++i) {
      // File entries are joined by newlines with none after the last, while each skill line ends
      // with its own newline.
      if (i > 0) out += '\n';
      out += "- " + config.files[i];
    }
  }
  // A request of only whitespace adds no section; any other request is appended untrimmed.
  if (!trim(request).empty()) {
    out += "\n\nRequest for this run:\n";
    out += request;
  }
  if (!config.skills.empty()) {
    out +=
        "\n\nExplicitly selected skills (read each SKILL.md and resolve supporting resources relative to its "
        "directory; these references use current contents). Follow the provider's normal tool permissions and "
        "instruction priority:\n";
    for (const auto& skill : config.skills) {
      out += fmt::format("- {}: {}\n", json_literal(skill.name), json_literal(skill.path));
    }
  }
  return out;
}

}  // namespace qh
