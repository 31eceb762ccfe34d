/*
 * Turns a finished Report into words and JSON. report_sentence_body picks a paragraph shape by
 * status, changed files and test result. dot_report_sentence trims its end and adds one line feed,
 * and dot_report_one_line gives a terse status. dot_report_render puts both next to the serialized
 * report fields and adds a next step chosen by status and branch. task_result_status_word reads
 * back the first word of such status lines, and dot_tool_project_arg takes the project argument
 * out of a tool's JSON.
 */
#include "dot/report_wording.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "dot/project_root.h"
#include "dot/task_log.h"

namespace qh {

namespace {

// Singular only for exactly one, so 0 gives "0 files".
std::string report_files(uint64_t n) { return n == 1 ? std::string("1 file") : fmt::format("{} files", n); }

// The first line of the summary that is not blank, trimmed.
std::optional<std::string> report_first_summary_line(const Report& report) {
  // An absent summary and a summary of only blank lines both yield nothing.
  if (!report.summary) return std::nullopt;
  for (std::string_view line : text_lines(*report.summary)) {
    const std::string_view t = trim(line);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

// The first summary line and one blank, or nothing.
std::string report_summary_lead(const Report& report) {
  auto line = report_first_summary_line(report);
  return line ? *line + " " : std::string();
}

// The branches are tried in order: dry run first, then Done (nothing changed, tested, untested),
// then any other status with a failing test run, and finally the general stop. A non-Done report
// whose tests passed, or that has no tests, reaches the last branch.
std::string report_sentence_body(const Report& report) {
  const std::string name = report_project_name(report.project);
  const std::string files = report_files(report.files_changed);
  if (report.status == ReportStatus::DryRun) {
    return fmt::format(
        "Plan (nothing ran). Brain: {}.\nProject: {}\nAgent: {}\nDone when: {}\nTest command: {}\n\n"
        "Prompt for the agent:\n{}\n\nExact command (runs in a fresh worktree of {}):\n{}\n",
        report.brain, display_path(report.project), agent_kind_name(report.agent), report.plan.done_when,
        report.plan.test_command.value_or("none"), trim(report.plan.prompt), name, report.command.value_or(""));
  }
  if (report.status == ReportStatus::Done) {
    // Zero changed files takes priority over test results. The summary lead's trailing blank is
    // removed later by dot_report_sentence.
    if (report.files_changed == 0) return fmt::format("Nothing needed changing in {}. {}", name, report_summary_lead(report));
    if (report.tests) {
      const std::string branch =
          report.branch ? fmt::format("It's on branch {}, ready for you to look at and merge when you're happy.", *report.branch)
                        : std::string();
      return fmt::format("Done! {} changed in {} and the tests pass. {}{}", files, name, report_summary_lead(report),
                         branch);
    }
    // The unverified flag separates a refused test command from an unknown one;
    // dot_report_one_line makes the same choice.
    const std::string_view advice =
        report.unverified
            ? "I didn't run the tests because the suggested test command didn't look safe; record the right one once "
              "with `quillhart memory open`."
            : "I couldn't run the tests because I don't know this project's test command yet; tell me once with "
              "`quillhart memory open`.";
    const std::string branch = report.branch ? fmt::format("It's on branch {}.", *report.branch) : std::string();
    // With no branch, the last placeholder is empty and leaves a trailing blank, which trim_end
    // removes.
    return fmt::format("Done! {} changed in {}. {} {}", files, name, advice, branch);
  }
  if (report.tests && !report.tests->passed) {
    const std::string branch =
        report.branch ? fmt::format("The work is on branch {} so you can take a look; ", *report.branch) : std::string();
    return fmt::format("I made the change ({} in {}) but the tests still fail{}. {}tell me to try again or try with "
                       "another agent.",
                       files, name, report.retried ? " after one retry" : "", branch);
  }
  std::string reason = "the agent stopped before it was done";
  if (auto line = report_first_summary_line(report)) {
    std::string_view said(*line);
    while (!said.empty() && said.back() == '.') said.remove_suffix(1);
    reason = fmt::format("the agent said \"{}\"", said);
  }
  // Partial work is mentioned only when there is a branch and at least one file changed.
  const std::string progress =
      report.branch && report.files_changed != 0
          ? fmt::format("What it got through ({}) is on branch {}. ", files, *report.branch)
          : std::string();
  return fmt::format("I couldn't finish this one: {}. {}Try again with a sharper sentence, or pick another agent.",
                     reason, progress);
}

}  // namespace

std::string report_project_name(const std::filesystem::path& path) { return task_project_name(path.native()); }

std::string dot_report_one_line(const Report& report) {
  // Any status other than DryRun and Done reads as "failed"; for example "failed, 1 file changed,
  // tests still fail after one retry".
  if (report.status == ReportStatus::DryRun) return "dry run, nothing ran";
  const std::string files = report.files_changed == 1 ? std::string("1 file changed")
                                                      : fmt::format("{} files changed", report.files_changed);
  std::string_view test;
  if (!report.tests) {
    test = report.unverified ? ", test command refused, not verified" : ", no test command known";
  } else if (report.tests->passed) {
    test = ", tests pass";
  } else {
    test = report.retried ? ", tests still fail after one retry" : ", tests fail";
  }
  return fmt::format("{}, {}{}", report.status == ReportStatus::Done ? "done" : "failed", files, test);
}

std::string dot_report_sentence(const Report& report) {
  const std::string body = report_sentence_body(report);
  // Some bodies end with a line feed and some with a blank; trimming first gives every branch the
  // same single ending.
  return fmt::format("{}\n", trim_end(body));
}

nlohmann::json dot_report_render(const Report& report) {
  // When report_to_value yields nothing, the result is an object holding only the three keys added
  // below.
  nlohmann::json out = report_to_value(report).value_or(nlohmann::json::object());
  out["text"] = dot_report_sentence(report);
  out["one_line"] = dot_report_one_line(report);
  std::string next;
  // A dry run comes first, then a missing branch. Only a report with a branch gets a branch hint,
  // and any status other than Failed gets the merge hint.
  if (report.status == ReportStatus::DryRun) {
    next = "Run it again without --dry-run to do the work.";
  } else if (!report.branch) {
    next = "Run the task again.";
  } else if (report.status == ReportStatus::Failed) {
    next = fmt::format("Look at the branch {}, then run the task again with a sharper sentence or another agent (--agent).",
                       *report.branch);
  } else {
    next = fmt::format("Review the diff, then merge when happy: git merge {}. Dot never merges on its own.",
                       *report.branch);
  }
  out["next_step"] = std::move(next);
  return out;
}

// Stops at the first comma or white space: "done, 3 files changed" gives "done" and "dry run,
// nothing ran" gives "dry". Empty text, or text starting with a comma or a space, gives "unknown".
std::string task_result_status_word(std::string_view result) {
  size_t end = 0;
  while (end < result.size()) {
    const Utf8Char c = utf8_char_at(result, end);
    if (c.code_point == ',' || is_unicode_space(c.code_point)) break;
    end += c.size;
  }
  return end == 0 ? std::string("unknown") : std::string(result.substr(0, end));
}

std::variant<std::filesystem::path, ControlError> dot_tool_project_arg(
    const nlohmann::json& arguments, const std::vector<std::filesystem::path>& allowed_roots) {
  // Non-object arguments and a missing, non-string or empty project all get the same InvalidParams
  // error.
  if (arguments.is_object()) {
    auto it = arguments.find("project");
    if (it != arguments.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return dot_resolve_project_path(it->get_ref<const std::string&>(), allowed_roots);
    }
  }
  return ControlError{ControlErrorCode::InvalidParams, fmt::format("{} is required", "project")};
}

}  // namespace qh
