/*
 * Sorts skipped transcript block and record types into the tool, reasoning, media and unsupported
 * counters. It also turns a filled TranscriptSkipCounts into handoff limitation lines. The
 * classifier never touches malformed or sidechain; those are bumped elsewhere.
 */
#include "adapters/transcript/skip_counts.h"

#include <fmt/format.h>

#include <algorithm>

namespace qh {

namespace {

bool one_of(std::string_view t, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), t) != names.end();
}

bool has(std::string_view t, std::string_view part) { return t.find(part) != std::string_view::npos; }

}  // namespace

void classify_transcript_block(TranscriptSkipCounts& counts, std::string_view t) {
  // The tool test runs first, so a type like "image_tool" counts as tool, not media.
  if (one_of(t, {"tool_use", "tool_result", "function_call", "web_search_call", "custom_tool_call",
                 "local_shell_call", "function_call_output", "custom_tool_call_output"}) ||
      has(t, "tool") || t.starts_with("exec_command_") || t.starts_with("patch_apply_") ||
      t.starts_with("web_search_")) {
    ++counts.tool;
  } else if (one_of(t, {"thinking", "reasoning", "agent_reasoning", "redacted_thinking",
                        "agent_reasoning_raw_content"})) {
    ++counts.reasoning;
  } else if (has(t, "image") || has(t, "audio") || has(t, "video") || t == "document") {
    ++counts.media;
  } else {
    ++counts.unsupported;
  }
}

std::vector<std::string> transcript_limitation_lines(const TranscriptSkipCounts& c) {
  const std::pair<uint64_t, std::string_view> rows[] = {
      {c.tool, "tool calls/results"},
      {c.media, "media/attachment blocks"},
      {c.reasoning, "reasoning blocks"},
      {c.unsupported, "unsupported or non-conversation blocks/records"},
      {c.malformed, "malformed transcript records"},
      {c.sidechain, "sidechain records"},
  };
  std::vector<std::string> lines;
  for (const auto& [n, label] : rows) {
    // Zero counters are skipped. For example, tool = 3 gives "3 source tool calls/results omitted
    // from this handoff."
    if (n != 0) lines.push_back(fmt::format("{} source {} omitted from this handoff.", n, label));
  }
  return lines;
}

}  // namespace qh
