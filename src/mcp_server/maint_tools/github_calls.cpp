/*
 * Lists the engine's open pull requests and files issues by running `gh` through run_gh, then
 * reads its output. Listing strictly parses gh's JSON and keeps only objects whose head branch
 * starts with the engine prefix, reshaping each into a fixed set of keys. Filing builds a title
 * from the prompt's first line and takes the issue number from the last path segment of the URL gh
 * prints. Label checks compare names with ASCII letters folded.
 */
#include "mcp_server/maint_tools/github_calls.h"

#include "core/text.h"
#include "json/strict_reader.h"

namespace qh {

namespace {

constexpr std::string_view kEngineBranchPrefix = "quillhart/";

// Absent members become JSON null, so every listed entry carries the same keys.
nlohmann::json github_member_or_null(const nlohmann::json& item, const char* name) {
  auto it = item.find(name);
  return it == item.end() ? nlohmann::json() : *it;
}

}  // namespace

std::variant<nlohmann::json, std::string> list_open_quillhart_prs(const EnginePaths& paths,
                                                                  std::string_view repository) {
  // gh is asked for at most 100 open pull requests, and the branch prefix is applied afterwards to
  // that set.
  auto ran = run_gh(paths, {"pr", "list", "--repo", std::string(repository), "--state", "open", "--limit", "100",
                            "--json", "number,title,url,headRefName,isDraft"});
  // Alternative 1 is gh's error text, passed to the caller unchanged.
  if (ran.index() == 1) return std::get<1>(std::move(ran));
  auto parsed = json_parse_strict(std::get<0>(ran));
  if (!parsed) return std::string("gh returned something other than JSON");
  nlohmann::json out = nlohmann::json::array();
  // Valid JSON that is not an array gives an empty list, not an error.
  if (!parsed->is_array()) return out;
  for (const auto& item : *parsed) {
    if (!item.is_object()) continue;
    auto head = item.find("headRefName");
    // Entries whose head branch is missing, not a string or outside the engine prefix are skipped.
    if (head == item.end() || !head->is_string() ||
        !head->get_ref<const std::string&>().starts_with(kEngineBranchPrefix)) {
      continue;
    }
    out.push_back({{"repository", repository},
                   {"number", github_member_or_null(item, "number")},
                   {"title", github_member_or_null(item, "title")},
                   {"url", github_member_or_null(item, "url")},
                   {"branch", *head},
                   {"draft", github_member_or_null(item, "isDraft")}});
  }
  return out;
}

std::string gh_issue_title(std::string_view prompt) {
  // With no newline, substr(0, npos) keeps the whole prompt; "Fix it\r\nmore" gives "Fix it\r"
  // here.
  std::string_view first = prompt.substr(0, prompt.find('\n'));
  // The carriage return is dropped only when a newline was found, so "Fix it\r\nmore" becomes "Fix
  // it".
  if (prompt.find('\n') != std::string_view::npos && first.ends_with('\r')) first.remove_suffix(1);
  // Only an empty prompt gets the default; a prompt that starts with a newline gives an empty
  // title.
  if (prompt.empty()) first = "Maintenance task";
  return str_take_chars(first, 80);
}

std::variant<uint64_t, std::string> gh_issue_number_from_output(std::string_view output) {
  const std::string text = utf8_lossy(output);
  std::string_view trimmed = trim(text);
  const size_t slash = trimmed.rfind('/');
  if (slash != std::string_view::npos) trimmed = trimmed.substr(slash + 1);
  // Any tail that is not a plain decimal number, including an empty one, gives the error text.
  if (auto n = parse_u64_decimal(trimmed)) return *n;
  return std::string("gh issue create did not print the issue URL");
}

std::variant<uint64_t, std::string> gh_issue_create(const EnginePaths& paths, std::string_view repository,
                                                    std::string_view label, std::string_view prompt) {
  auto ran = run_gh(paths, {"issue", "create", "--repo", std::string(repository), "--title", gh_issue_title(prompt),
                            "--body", std::string(prompt), "--label", std::string(label)});
  if (ran.index() == 1) return std::get<1>(std::move(ran));
  return gh_issue_number_from_output(std::get<0>(ran));
}

bool issue_labels_contain(const std::vector<std::string>& labels, std::string_view label) {
  for (const auto& name : labels) {
    if (ascii_equal_folded(name, label)) return true;
  }
  return false;
}

}  // namespace qh
