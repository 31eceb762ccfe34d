#pragma once
// The engine tools' calls of GitHub through `gh`: the open pull requests
// the engine opened, an issue's state and labels, and a new issue filed
// from a prompt.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp_server/maint_tools/context.h"

namespace qh {

// The open pull requests of `repository` on a "quillhart/" branch, as
// {branch, draft, number, repository, title, url}; or the error text.
std::variant<nlohmann::json, std::string> list_open_quillhart_prs(const EnginePaths& paths,
                                                                  std::string_view repository);

// The first line of the prompt (or "Maintenance task"), cut to 80 characters.
std::string gh_issue_title(std::string_view prompt);
// The number at the end of the URL `gh issue create` prints.
std::variant<uint64_t, std::string> gh_issue_number_from_output(std::string_view output);
// Files the issue with the label; its number or the error text.
std::variant<uint64_t, std::string> gh_issue_create(const EnginePaths& paths, std::string_view repository,
                                                    std::string_view label, std::string_view prompt);

// Whether a label name equals `label` with ASCII letters folded.
bool issue_labels_contain(const std::vector<std::string>& labels, std::string_view label);

}  // namespace qh
